/*
 * Turns a language source into message texts, key tables, product names and key sequences. Lines
 * are read one at a time, filtered by comment mark, key letter and length, and handed to a handler
 * chosen by their first letter. A handler that meets a problem reports it, marks the run as failed
 * and lets reading go on, so one run can show several errors. Messages gather in working storage
 * and reach the result only after the closing checks have passed, while the other tables fill the
 * result directly. A nonzero return therefore leaves a result that is only partly filled.
 */
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <new>

#include "core/file_helpers.h"
#include "core/text.h"
#include "svutil/language_compiler.h"

namespace sv {
namespace {

int no_memory_for(ConsoleOut& out) {
  out.write_error("Unable to allocate string memory\n");
  return kSvutilNoMemory;
}

bool is_octal(char c) { return c >= '0' && c <= '7'; }

// sscanf's "%d": blanks, a sign, digits; false when no digit follows. A number past the
// range of an int stops at its end.
bool leading_int(const char* p, long& value, const char** end = nullptr) {
  // On failure neither value nor *end is written, so a caller has to test the return before using
  // them.
  const Decimal d = read_decimal(p, {.max = INT32_MAX, .blanks = true, .sign = true});
  if (!d.ok) return false;
  value = static_cast<long>(d.value);
  if (end) *end = p + d.end;
  return true;
}

// The compiler's fixed working storage, taken once per run.
struct Storage {
  // Message texts lie back to back in text, each closed by a NUL, and positions holds the offset
  // at which each one starts.
  std::unique_ptr<char[]> text;
  std::unique_ptr<std::uint32_t[]> positions;
  std::unique_ptr<char[]> product_text;
  std::unique_ptr<std::uint32_t[]> product_positions;
  std::unique_ptr<std::uint8_t[]> sequences;
};

// One object serves one run: the counters and the failed and full flags start at zero and are
// never reset. It holds references to the name, the output and the result, so all three must
// outlive it.
class Compiler {
 public:
  Compiler(const std::string& name, char key, ConsoleOut& out, CompiledLanguage& result)
      : name_(name), key_(key), out_(out), result_(result) {}

  // Reads the source line by line: a line of any length costs no more than the limit,
  // and only a line that counts (no comment, the key letter's) is held to it.
  int run(std::FILE* source) {
    if (const int rc = allocate(); rc != 0) return rc;
    int number = 0;
    std::string line;
    // Two characters over the limit leave room for a '\r' and for one character too many: 253
    // characters plus '\r' pass, while 254 are still reported.
    while (read_line_bounded(source, line, kMaxSourceLine + 2)) {
      ++number;
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (!line.empty() && line[0] == ';') continue;
      // The letter must match exactly. With key E, "ELHello" and "*LHello" both reach take_line as
      // "LHello", and a line starting with S is skipped. At the length check the key letter still
      // counts as one of the 253 characters.
      if (key_ && (line.empty() || (line[0] != key_ && line[0] != '*'))) continue;
      if (line.size() > kMaxSourceLine) {
        error(format("Line %d of %s is longer than %d characters\n", number, name_.c_str(),
                     static_cast<int>(kMaxSourceLine)));
        continue;
      }
      if (key_) line.erase(0, 1);
      take_line(line, number);
    }
    // The loop also ends on a read error, and without this check a source cut short could pass for
    // a complete one.
    if (std::ferror(source)) error(format("Can not read input file %s\n", name_.c_str()));
    return finish();
  }

 private:
  // The nothrow form gives a null pointer instead of an exception, which lets a shortage end as
  // exit code 250 before any line is read.
  int allocate() {
    s_.text.reset(new (std::nothrow) char[kMaxMessageText]);
    if (!s_.text) return no_memory("Unable to allocate string memory\n");
    s_.positions.reset(new (std::nothrow) std::uint32_t[kMaxMessages + 1]);
    if (!s_.positions) return no_memory("Unable to allocate pointer array\n");
    s_.product_text.reset(new (std::nothrow) char[kMaxProductText]);
    if (!s_.product_text) return no_memory("Unable to allocate product string memory\n");
    s_.product_positions.reset(new (std::nothrow) std::uint32_t[kProductCodes]);
    if (!s_.product_positions) return no_memory("Unable to allocate product pointer array\n");
    s_.sequences.reset(new (std::nothrow) std::uint8_t[kMaxSequenceBytes]);
    if (!s_.sequences) return no_memory("Unable to allocate product string memory\n");
    return 0;
  }
  int no_memory(const char* text) {
    out_.write_error(text);
    return kSvutilNoMemory;
  }
  // Only records the failure; finish() turns it into the exit code once the whole source has been
  // read.
  void error(const std::string& text) {
    out_.write_error(text);
    failed_ = true;
  }
  void bad_line(int number, const std::string& line) {
    error(format("Can not understand line %d of %s: %s\n", number, name_.c_str(), line.c_str()));
  }

  void take_line(std::string line, int number) {
    // "?DOS" lines belong to this system; any other "?" line to another one.
    while (line.size() >= 1 && line[0] == '?') {
      // For a lone "?" position 1 equals the size, which compare accepts as an empty piece, so the
      // line is dropped without an exception.
      if (line.compare(1, 3, "DOS") != 0) return;
      line.erase(0, 4);
    }
    if (line.empty()) return;
    switch (line[0]) {
      case 'L': message_line(line); break;
      case 'P': product_line(line, number); break;
      case 'T': key_line(line, number, result_.data.terminal_keys, terminal_full_); break;
      case 'U': key_line(line, number, result_.data.mailer_keys, mailer_full_); break;
      case 'A': sequence_line(line, number); break;
      default: break;
    }
  }

  // The first line with a nonzero number is the header and announces how many messages follow:
  // after "L3" exactly three nonempty L lines must come. Until it is found, other L lines are
  // ignored, and an L line with empty text never counts.
  void message_line(const std::string& line) {
    std::size_t end = 0;
    std::string text = unescape_text(line, 1, false, &end);
    const std::size_t nul = text.find('\0');
    // Texts are stored and read back as C strings, so anything behind an escaped NUL would be lost
    // anyway; cutting here keeps the byte count equal to what is stored.
    if (nul != std::string::npos) text.resize(nul);
    if (text.empty()) return;
    if (!have_header_) {
      long n = 0;
      if (!leading_int(text.c_str(), n) || n == 0) return;
      have_header_ = true;
      announced_ = static_cast<int>(n);
      if (n > static_cast<long>(kMaxMessages)) {
        error(format("Messages in file = %d, Pointer array size = %d\n", announced_,
                     static_cast<int>(kMaxMessages)));
      }
      return;
    }
    // Counting goes on after the storage is full so that finish() can report the whole need. As
    // needed_ only grows and used_ never passes it, the copy stays inside the buffer. "Hi" adds 3
    // bytes to both.
    ++read_;
    needed_ += text.size() + 1;
    if (needed_ <= kMaxMessageText && stored_ < kMaxMessages) {
      s_.positions[stored_++] = static_cast<std::uint32_t>(used_);
      std::copy(text.begin(), text.end(), s_.text.get() + used_);
      used_ += text.size();
      s_.text[used_++] = '\0';
      // Pushed only with a stored message, which keeps comments[i] beside message i. A ';' at the
      // very end of the line gives an empty comment.
      result_.comments.push_back(end < line.size() ? line.substr(end + 1) : std::string());
    }
  }

  // "P-1 Unknown" sets the default name and "P5 Foo" names code 5. Other codes outside 0 to 255
  // are ignored without an error, and a later line for the same code replaces the earlier name. No
  // escapes are applied, and a ';' stays part of the name.
  void product_line(const std::string& line, int number) {
    long code = 0;
    const char* rest = nullptr;
    if (!leading_int(line.c_str() + 1, code, &rest)) return bad_line(number, line);
    while (*rest == ' ' || *rest == '\t') ++rest;
    std::string name(rest);
    while (!name.empty() && (name.back() == ' ' || name.back() == '\t')) name.pop_back();
    auto& names = result_.data.product_names;
    if (code == -1) {
      result_.data.default_product = name;
    } else if (code >= 0 && code < static_cast<long>(kProductCodes)) {
      names[static_cast<std::size_t>(code)] = name;
    }
  }

  void key_line(const std::string& line, int number, KeyTable& table, bool& full) {
    unsigned key = 0, command = 0;
    // Each number takes at most four characters, so "T3B003C00" reads like "T3B00 3C00": key
    // 0x3B00, command 0x3C00. The line gives the key first, the record the command first.
    if (std::sscanf(line.c_str() + 1, "%4x %4x", &key, &command) != 2) return bad_line(number, line);
    if (table.records.size() >= kMaxKeyRecords) {
      // The caller's flag limits this message to one per table, however many records are over.
      if (!full)
        error(format("%s Mode Remap Table exceeds %d entries\n",
                     &table == &result_.data.terminal_keys ? "Terminal" : "Unattended",
                     static_cast<int>(kMaxKeyRecords)));
      full = true;
      return;
    }
    table.records.push_back(
        {static_cast<std::uint16_t>(command), static_cast<std::uint16_t>(key)});
  }

  void sequence_line(const std::string& line, int number) {
    // Four hex digits, exactly one blank, the bytes: anything else is no sequence line.
    if (line.size() < 6 || line[5] != ' ') return;
    if (line.size() > 6 && line[6] == ' ') return;
    // With all four digits checked here, strtoul below cannot stop early, and its result fits 16
    // bits.
    for (int i = 1; i <= 4; ++i)
      if (!std::isxdigit(static_cast<unsigned char>(line[i]))) return bad_line(number, line);
    const auto key = static_cast<std::uint16_t>(std::strtoul(line.substr(1, 4).c_str(), nullptr, 16));
    // A blank ends the bytes, so one that belongs to the sequence has to be written as "\s" or
    // "\b". "A3B00 \x1b[A" gives key 0x3B00 and the three bytes 0x1B, '[' and 'A'.
    std::string bytes = unescape_text(line, 6, true);
    seq_bytes_ += KeySequence::kHeaderSize + bytes.size();
    // The block stores the length of a sequence in one byte, hence the 0xFF. A rejected sequence
    // stays in the total.
    if (bytes.size() > 0xFF || seq_bytes_ > kMaxSequenceBytes) {
      if (!seq_full_)
        error(format("Required ANSI table memory exceeds %d bytes available\n",
                     static_cast<int>(kMaxSequenceBytes)));
      seq_full_ = true;
      return;
    }
    result_.data.key_sequences.push_back({key, std::move(bytes)});
  }

  int finish() {
    if (read_ > static_cast<int>(kMaxMessages))
      error(format("%d messages read exceeds pointer array size of %d\n", read_,
                   static_cast<int>(kMaxMessages)));
    if (needed_ > kMaxMessageText)
      error(format("Required memory of %d bytes exceeds %d bytes available\n",
                   static_cast<int>(needed_), static_cast<int>(kMaxMessageText)));
    if (announced_ != read_)
      error(format("Count of %d lines does not match %d lines actually read\n", announced_, read_));
    LanguageData& d = result_.data;
    // Must count as write_language_block lays the names out: the default, then code 0 even when
    // unnamed, then the other named codes. With default "Unknown", code 0 unnamed and code 5 "Foo"
    // that is 8 + 8 + 4 = 20 bytes.
    std::size_t product_bytes = d.default_product.size() + 1;
    for (std::size_t c = 0; c < d.product_names.size(); ++c)
      if (!d.product_names[c].empty() || c == 0)
        product_bytes += (d.product_names[c].empty() ? d.default_product.size() : d.product_names[c].size()) + 1;
    if (product_bytes > kMaxProductText)
      error(format("Required product memory of %d bytes exceeds %d bytes available\n",
                   static_cast<int>(product_bytes), static_cast<int>(kMaxProductText)));
    if (failed_) return kSvutilBadSource;
    d.messages.clear();
    d.messages.reserve(stored_);
    for (std::size_t i = 0; i < stored_; ++i) d.messages.emplace_back(s_.text.get() + s_.positions[i]);
    return 0;
  }

  const std::string& name_;
  char key_;
  ConsoleOut& out_;
  CompiledLanguage& result_;
  Storage s_;
  bool failed_ = false;
  bool have_header_ = false;
  int announced_ = 0;
  int read_ = 0;
  std::size_t needed_ = 0;
  std::size_t used_ = 0;
  std::size_t stored_ = 0;
  std::size_t seq_bytes_ = 0;
  bool terminal_full_ = false;
  bool mailer_full_ = false;
  bool seq_full_ = false;
};

}  // namespace

// An escape is consumed together with the character behind it, so that character never meets the
// stop test. "La\;b;note" from position 1 gives "a;b", with end at 5, the unescaped ';'.
std::string unescape_text(const std::string& line, std::size_t start, bool stop_at_blank,
                          std::size_t* end) {
  std::string out;
  std::size_t i = start;
  while (i < line.size()) {
    const char c = line[i];
    if (c == ';' || c == '\n' || (stop_at_blank && c == ' ')) break;
    ++i;
    if (c != '\\') {
      out += c;
      continue;
    }
    if (i >= line.size()) break;  // a backslash at the end of the line stands for nothing
    const char e = line[i++];
    switch (e) {
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 'b':
      case 's': out += ' '; break;
      // Takes every octal digit that follows and keeps the low 8 bits: "\033" is 27, and "\0"
      // alone is a NUL.
      case '0': {
        unsigned v = 0;
        while (i < line.size() && is_octal(line[i])) v = (v * 8 + static_cast<unsigned>(line[i++] - '0')) & 0xFFFF;
        out += static_cast<char>(v & 0xFF);
        break;
      }
      // Takes every hex digit that follows, so a text character that looks like one is drawn in:
      // "\x1bA" is 0x1BA and leaves 0xBA. Without digits the result is a NUL.
      case 'x':
      case 'X': {
        unsigned v = 0;
        while (i < line.size() && std::isxdigit(static_cast<unsigned char>(line[i]))) {
          const char h = line[i++];
          v = v * 16 + static_cast<unsigned>(std::isdigit(static_cast<unsigned char>(h))
                                                 ? h - '0'
                                                 : std::tolower(static_cast<unsigned char>(h)) - 'a' + 10);
          v &= 0xFFFF;
        }
        out += static_cast<char>(v & 0xFF);
        break;
      }
      default: out += e; break;  // "\\", "\;" and any other character stand for themselves
    }
  }
  if (end) *end = i;
  return out;
}

int compile_language_file(std::FILE* source, const std::string& source_name, char key_letter,
                          ConsoleOut& out, CompiledLanguage& result) {
  result = CompiledLanguage{};
  // product_line indexes this table by code without growing it, so it needs its full size before
  // the first line is read.
  result.data.product_names.assign(kProductCodes, std::string());
  Compiler c(source_name, key_letter, out, result);
  return c.run(source);
}

int compile_language_source(const std::string& source, const std::string& source_name,
                            char key_letter, ConsoleOut& out, CompiledLanguage& result) {
  // fmemopen may refuse a size of 0, so an empty source is read from an empty temporary file. Mode
  // "r" never writes, which makes the const_cast harmless.
  std::FILE* f = source.empty() ? std::tmpfile() : fmemopen(const_cast<char*>(source.data()), source.size(), "r");
  if (!f) return no_memory_for(out);
  const int rc = compile_language_file(f, source_name, key_letter, out, result);
  std::fclose(f);
  return rc;
}

}  // namespace sv
