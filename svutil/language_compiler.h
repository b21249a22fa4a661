#pragma once
// svutil's language side: the compiler of the language source, the block writer, the
// executable patcher and the command line of LNG.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "core/lang/language_block.h"
#include "platform/console_out.h"

namespace sv {

// Exit codes of LNG and LNG patch.
constexpr int kSvutilOk = 0;
constexpr int kSvutilNoMemory = 250;
constexpr int kSvutilBadSource = 240;
constexpr int kSvutilBadOutput = 230;
constexpr int kSvutilUsage = 255;

// Capacities of the compiler.
constexpr std::size_t kMaxMessageText = 32000;
constexpr std::size_t kMaxMessages = 1000;
constexpr std::size_t kMaxKeyRecords = 1024;
constexpr std::size_t kMaxProductText = 8192;
constexpr std::size_t kProductCodes = 256;
constexpr std::size_t kMaxSequenceBytes = 2560;
constexpr std::size_t kMaxSourceLine = 253;

// The text of a message or sequence line from `start` on, escapes applied. It ends at an
// unescaped ';' (what follows is a comment), at the end of the line, or, for a
// sequence, at a blank. `end` receives the position of the character that ended it.
std::string unescape_text(const std::string& line, std::size_t start, bool stop_at_blank,
                          std::size_t* end = nullptr);

struct CompiledLanguage {
  LanguageData data;
  // The comment behind each message's text (after its ';'), empty when there is none.
  std::vector<std::string> comments;
};

// Compiles a language source (the file's contents). With a key letter only the lines of
// that language (and those marked '*') count. Messages go to the error output; the
// result is 0 or the exit code (240, or 250 when the compiler's memory is not to be had).
int compile_language_source(const std::string& source, const std::string& source_name,
                            char key_letter, ConsoleOut& out, CompiledLanguage& result);
// The same, read from an open source line by line.
int compile_language_file(std::FILE* source, const std::string& source_name, char key_letter,
                          ConsoleOut& out, CompiledLanguage& result);

// The block's bytes in the order they are written, with the end of each piece.
struct BlockImage {
  enum Piece {
    kHeader, kMessagePointers, kTexts, kTerminalCount, kTerminalRecords, kMailerCount,
    kMailerRecords, kProductHeader, kProductPointers, kProductTexts, kSequenceHeader,
    kSequenceBytes, kPieces
  };
  std::vector<std::uint8_t> bytes;
  std::size_t ends[kPieces] = {};
};

// Lays out a block: texts in message order, product texts with the default first and
// code 0's name behind it (a copy of the default when code 0 has none), pointers by the
// pointer rule with base 0. nullopt when the data does not fit a block.
std::optional<BlockImage> write_language_block(const LanguageData& data);

// svutil LNG [key X] source output.
int lng_compile(const std::string& source, const std::string& output, char key_letter,
                ConsoleOut& out);

// svutil LNG patch exe table: the executable without its old block, then the table, its
// 16-bit length and the trailer. The new file is written beside the executable and
// renamed over it only when every write succeeded.
int lng_patch(const std::string& exe, const std::string& table, ConsoleOut& out);

// The whole program: banner, dispatch, usage. `ctl` runs the CTL command (none yet:
// CTL then shows the usage).
using CtlCommand = int (*)(const std::vector<std::string>& args, ConsoleOut& out);
int svutil_main(const std::vector<std::string>& args, ConsoleOut& out, CtlCommand ctl = nullptr);

// The checked-in headers that give the messages names and the delivered placeholders,
// made from the delivered source. nullopt when the source does not compile or its
// "@number Name" comments are missing, out of order or not unique.
std::optional<std::string> message_ids_header(const std::string& source);
std::optional<std::string> message_conversions_header(const std::string& source);

}  // namespace sv
