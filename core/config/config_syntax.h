#pragma once
// Reading the configuration and event files: logical lines, comments, %VAR%, task
// prefixes, condition lines, Include, keyword matching, and the list builders.
#include <cstdint>
#include <cstdio>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/outbound/addresses.h"

namespace sv {

struct Context;

// A row of a keyword table: the count of characters compared (the name's length) and
// the name. A row with count 0 ends a table.
struct KeywordEntry {
  std::uint16_t length;
  char name[21];
};

// Case-insensitive match of the row's name against the start of the word; the word must
// end there or go on with a delimiter (the row "[" matches any word beginning with '[').
// Returns the 1-based row of the first match, or -1.
int find_keyword(std::string_view word, std::span<const KeywordEntry> table);

// The files being read by one top-level read: the Include stack and the count of files.
struct IncludeState;

// One configuration line as a keyword handler sees it.
struct ConfigLine {
  std::string path;       // the file being read
  int line_number = 0;    // 1-based
  int include_depth = 0;  // 0 for the top file
  std::string line;       // the whole logical line
  std::string arg;        // the text after the keyword, leading blanks skipped
  IncludeState* includes = nullptr;  // null outside a read
};

enum class KeywordResult {
  ok,        // applied
  illegal,   // refused: reported as an unknown or illegal line, with its pause
  reported,  // refused with a message of its own already shown
};

using KeywordHandler = KeywordResult (*)(Context& ctx, const ConfigLine& line);

struct ConfigKeyword {
  KeywordEntry entry;
  KeywordHandler handler;  // null only for the condition row "["
};

// The configuration keywords in table order, the condition row "[" among them.
std::span<const ConfigKeyword> config_keywords();

// Include nests at most this deep, and one read takes in at most this many files.
constexpr int kMaxIncludeDepth = 16;
constexpr int kMaxIncludedFiles = 256;
// Longest logical line kept (more is dropped).
constexpr std::size_t kMaxConfigLine = 3071;

// Reads one configuration or event file (name relative to config_dir) and applies it.
// Only a regular file is read; anything else is "not found or unable to open" (false).
bool read_config(Context& ctx, const std::string& name);
// The same with another keyword table (tests).
bool read_config_with(Context& ctx, const std::string& name, std::span<const ConfigKeyword> table);
// Include: reads the named file with the parser and table of the including line. A file
// that is being read already (the same device and inode on the Include stack), one past
// the depth limit and any past the total of files are refused with a message: false.
bool read_included_config(Context& ctx, const std::string& name, const ConfigLine& from);

// The next logical line, or nullopt at the end of the file.
std::optional<std::string> read_config_line(Context& ctx, std::FILE* f);

// 1 true, 0 false, -1 a condition it cannot read.
int eval_section(std::string_view text);

// The report of an unknown or refused line, with its 5-second pause.
void report_config_line(Context& ctx, const ConfigLine& line);

// Text helpers. Blanks are space, tab, CR, LF, VT and FF.
bool is_blank(char c);
std::string_view skip_blanks(std::string_view s);
std::string_view skip_to_blank(std::string_view s);
// The first blank-delimited word (leading blanks skipped).
std::string_view first_word(std::string_view s);
std::string_view next_word(std::string_view s);
std::optional<std::string> dup_arg(std::string_view s);
void capitalise_words(std::string& s);
void add_separator(std::string& s);
void strip_separator(std::string& s);
// An existing directory, normalised with a trailing '\'; nullopt with the two messages
// when it does not exist. Names keep the case they were written in.
std::optional<std::string> check_directory(Context& ctx, std::string_view arg);

}  // namespace sv
