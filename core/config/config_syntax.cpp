/*
 * Turns configuration files into handler calls. read_config_with builds an IncludeState around a
 * keyword table; read_file then takes logical lines from read_config_line, finds their row with
 * find_keyword and calls that row's handler. A handler can come back through read_included_config
 * with the same state, whose stack of open files and running file count bound the recursion.
 * Condition lines switch a flag that is local to one file. The blank and word helpers serve this
 * parser and the list builders alike.
 */
#include "core/config/config_syntax.h"

#include <cctype>
#include <cstring>

#include "core/context.h"
#include "core/timers.h"
#include "platform/dos_path.h"
#include "platform/source_file.h"
#include "core/lang/message_ids.h"
#include "core/text.h"

namespace sv {

namespace {

// Characters that may directly follow a keyword. Letters and digits are not among them, so a
// longer word is not taken for a keyword it merely starts with.
constexpr std::string_view kDelimiters = " \n\r\t\"!$%&/()=?'+*~#-_.:,;<>|";

// The cast matters: std::tolower and std::toupper are undefined for negative char values.
char lower(char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); }
char upper(char c) { return static_cast<char>(std::toupper(static_cast<unsigned char>(c))); }

}  // namespace

bool is_blank(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
}

int find_keyword(std::string_view word, std::span<const KeywordEntry> table) {
  int row = 0;
  for (const auto& e : table) {
    ++row;
    // Must come before the name test below, which reads name[length - 1].
    if (e.length == 0) break;
    if (!istarts_with(word, std::string_view(e.name, e.length))) continue;
    // The size test goes first because word[e.length] exists only in a longer word. A row "Port"
    // takes "port" and "Port:2" but not "Ports".
    if (word.size() == e.length || e.name[e.length - 1] == '[' ||
        kDelimiters.find(word[e.length]) != std::string_view::npos)
      return row;
  }
  return -1;
}

std::string_view skip_blanks(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size() && is_blank(s[i])) ++i;
  return s.substr(i);
}

std::string_view skip_to_blank(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size() && !is_blank(s[i])) ++i;
  return s.substr(i);
}

std::string_view first_word(std::string_view s) {
  s = skip_blanks(s);
  return s.substr(0, s.size() - skip_to_blank(s).size());
}

// Returns the whole rest of the text, not one word. With leading blanks it returns the first word
// itself, so callers skip those beforehand.
std::string_view next_word(std::string_view s) { return skip_blanks(skip_to_blank(s)); }

std::optional<std::string> dup_arg(std::string_view s) {
  s = skip_blanks(s);
  if (s.empty()) return std::nullopt;
  return std::string(s);
}

// Any non-letter starts a new run: "o'neil mcKAY" becomes "O'Neil Mckay".
void capitalise_words(std::string& s) {
  bool in_run = false;
  for (char& c : s) {
    if (std::isalpha(static_cast<unsigned char>(c))) {
      c = in_run ? lower(c) : upper(c);
      in_run = true;
    } else {
      in_run = false;
    }
  }
}

namespace {
void trim_right(std::string& s) {
  while (!s.empty() && is_blank(s.back())) s.pop_back();
}
}  // namespace

// Directory names keep the case they were written in: on Linux the case is part of the name.
void strip_separator(std::string& s) {
  trim_right(s);
  // A lone separator and one after a drive colon stay, since "C:" without it names the drive's
  // current directory, not its root.
  if (s.size() > 1 && (s.back() == '\\' || s.back() == '/') && s[s.size() - 2] != ':') s.pop_back();
}

void add_separator(std::string& s) {
  trim_right(s);
  // An empty name stays empty; a separator alone would mean the root.
  if (!s.empty() && s.back() != '\\' && s.back() != '/') s += '\\';
}

std::optional<std::string> check_directory(Context& ctx, std::string_view arg) {
  auto d = dup_arg(arg);
  if (!d) return std::nullopt;
  strip_separator(*d);
  if (!directory_exists(*d)) {
    ctx.print("Directory '%s' does not exist!\n", d->c_str());
    ctx.print("This program may fail to execute properly because of this!\n");
    return std::nullopt;
  }
  add_separator(*d);
  return d;
}

namespace {

// Reads and drops the rest of a physical line; true when the file ended there.
bool discard_line(std::FILE* f) {
  for (int c; (c = std::fgetc(f)) != EOF;)
    if (c == '\n') return false;
  return true;
}

}  // namespace

// A NUL byte ends the logical line (the rest of the physical line is dropped), and no part
// of a line, a variable name included, is kept beyond the line's limit: a line of any
// length costs no more memory than the limit.
std::optional<std::string> read_config_line(Context& ctx, std::FILE* f) {
  int c = std::fgetc(f);
  if (c == EOF) return std::nullopt;
  std::string out;
  // True at the start and after a blank; decides whether a ';' opens a comment.
  bool prev_blank = true;
  bool at_eof = false;
  auto store = [&](char ch) {
    if (out.size() < kMaxConfigLine) out += ch;
  };
  auto store_text = [&](std::string_view t) {
    for (char ch : t) store(ch);
  };
  auto rest_dropped = [&] { at_eof = discard_line(f); };
  for (;; c = std::fgetc(f)) {
    if (c == EOF) {
      at_eof = true;
      break;
    }
    if (c == '\n') break;
    if (c == '\0') {
      rest_dropped();
      break;
    }
    char ch = static_cast<char>(c);
    if (out.empty() && is_blank(ch)) {
      prev_blank = true;
      continue;
    }
    if (ch == '%') {
      // A '%' as the first non-blank character makes the line a comment, so a line cannot begin
      // with a variable.
      if (out.empty() && prev_blank) {
        rest_dropped();
        break;
      }
      std::string name;
      int d;
      bool closed = false;
      while ((d = std::fgetc(f)) != EOF && d != '\n' && d != '\0') {
        if (d == '%') {
          closed = true;
          break;
        }
        if (name.size() < kMaxConfigLine) name += static_cast<char>(d);
      }
      // Without a closing '%' the text is kept literally. The character that ended the name is
      // already consumed, so the loop must stop here or it would run into the next line.
      if (!closed) {
        store('%');
        store_text(name);
        if (d == EOF)
          at_eof = true;
        else if (d == '\0')
          rest_dropped();
        break;
      }
      if (name.empty()) {
        store('%');
      } else {
        for (char& n : name) n = upper(n);
        auto v = ctx.env.get(name);
        if (v) {
          // The value is not scanned again: a '%' or ';' inside it is plain text.
          store_text(*v);
        } else {
          store_text(name);
          store('%');
        }
      }
      prev_blank = false;
      continue;
    }
    if (ch == ';' && (prev_blank || out.empty())) {
      if (out.empty()) {
        rest_dropped();
        break;
      }
      // After a blank, ";;" stands for one literal ';'. A ';' directly after other text, as in
      // "A;B", never gets here and is kept.
      int d = std::fgetc(f);
      if (d == ';') {
        store(';');
        prev_blank = false;
        continue;
      }
      if (d == EOF) {
        at_eof = true;
        break;
      }
      // If d was the newline, the line is already used up, and dropping more would swallow the
      // next one.
      if (d != '\n') rest_dropped();
      break;
    }
    store(ch);
    prev_blank = is_blank(ch);
  }
  trim_right(out);
  // A leading number restricts the line to that task: for task 2, "2 Port 1" becomes "Port 1" and
  // "3 Port 1" becomes empty.
  if (const Decimal task = read_decimal(out); task.ok) {
    if (task.value != ctx.run.task_number) {
      out.clear();
    } else {
      out = std::string(next_word(out));
    }
  }
  // An empty line before the end is returned as "", so the caller keeps reading and counting. A
  // last line without a newline is delivered first; the next call returns nullopt.
  if (out.empty() && at_eof) return std::nullopt;
  return out;
}

int eval_section(std::string_view text) {
  std::string s;
  // Blanks and case do not count, so "A B == ab" is true. Variables were already replaced by
  // read_config_line.
  for (char c : text)
    if (!is_blank(c)) s += lower(c);
  auto eq = s.find("==");
  if (eq != std::string::npos) return s.substr(0, eq) == s.substr(eq + 2) ? 1 : 0;
  auto ne = s.find("!=");
  if (ne != std::string::npos) return s.substr(0, ne) != s.substr(ne + 2) ? 1 : 0;
  if (s == "true" || s == "common") return 1;
  if (s == "false" || s == "ignore") return 0;
  return -1;
}

void report_config_line(Context& ctx, const ConfigLine& line) {
  ctx.print_msg(msg::kUnknownIllegalConfigLineLine, line.path.c_str(), line.line_number, line.line.c_str());
  // A plain pause so the sysop can read the report; the clock of the seam lets tests skip it.
  Timer t = timer_set(ctx, 500);
  while (!timer_expired(ctx, t)) ctx.clock.sleep_ms(50);
}

struct IncludeState {
  std::span<const ConfigKeyword> table;
  // The entry column of table, row for row, in the form find_keyword takes; a row found here also
  // indexes table.
  std::vector<KeywordEntry> entries;
  std::vector<FileIdentity> stack;  // the files being read, outermost first
  // Does not go down when a file is closed.
  int files = 0;                    // files taken in by this read
};

namespace {

// False when the file is refused for being on the Include stack already.
bool read_file(Context& ctx, const std::string& name, IncludeState& st, int depth) {
  std::string path = ctx.settings.config_dir + name;
  ctx.print("Reading configuration file %s...\n", path.c_str());
  auto native = find_existing(path);
  FileIdentity id;
  std::FILE* f = native ? open_regular_file(*native, &id) : nullptr;
  if (!f) {
    ctx.print(" ...not found or unable to open!\a\n");
    // Not a refusal: files stays unchanged, which is how read_config_with notices a missing top
    // file.
    return true;
  }
  for (const FileIdentity& open : st.stack) {
    // Compares identity, not path, so another spelling of the name is caught too.
    if (open.same_file(id)) {
      std::fclose(f);
      ctx.print("Include of %s refused: that file is being read already\n", path.c_str());
      return false;
    }
  }
  ++st.files;
  st.stack.push_back(id);

  int line_number = 0;
  // 1 applies lines and 0 skips them; -1, after an unreadable condition, applies them as well.
  int state = 1;
  while (auto l = read_config_line(ctx, f)) {
    // Counted before short lines are skipped, so reports show the physical line number.
    ++line_number;
    if (l->size() < 3) continue;
    ConfigLine line;
    line.path = path;
    line.line_number = line_number;
    line.include_depth = depth;
    line.includes = &st;
    line.line = *l;
    int row = find_keyword(*l, st.entries);
    if (row < 0) {
      // Unknown words in a switched-off section pass silently.
      if (state != 0) report_config_line(ctx, line);
      continue;
    }
    const ConfigKeyword& kw = st.table[static_cast<std::size_t>(row - 1)];
    if (kw.handler == nullptr) {
      // The condition row: evaluated whatever the current state is.
      auto close = l->find(']');
      if (close == std::string::npos) {
        report_config_line(ctx, line);
        continue;
      }
      // For "[a==b]" close is 5, and the four characters "a==b" are evaluated.
      state = eval_section(std::string_view(*l).substr(1, close - 1));
      if (state < 0) report_config_line(ctx, line);
      continue;
    }
    if (state == 0) continue;
    // Only blanks are skipped, so a delimiter such as ':' stays at the front of arg.
    line.arg = std::string(skip_blanks(std::string_view(*l).substr(kw.entry.length)));
    KeywordResult r = kw.handler(ctx, line);
    if (r == KeywordResult::illegal) report_config_line(ctx, line);
  }
  std::fclose(f);
  // Once popped, the file may be included again; only nesting it in itself is refused.
  st.stack.pop_back();
  // Runs after the last line, so a log level set in the file cannot undo debug mode.
  if (ctx.settings.debug_mode) ctx.settings.log_level = 6;
  return true;
}

}  // namespace

bool read_config(Context& ctx, const std::string& name) { return read_config_with(ctx, name, config_keywords()); }

bool read_config_with(Context& ctx, const std::string& name, std::span<const ConfigKeyword> table) {
  IncludeState st;
  st.table = table;
  st.entries.reserve(table.size());
  for (const auto& k : table) st.entries.push_back(k.entry);
  read_file(ctx, name, st, 0);
  return st.files > 0;
}

bool read_included_config(Context& ctx, const std::string& name, const ConfigLine& from) {
  // Outside a read there is no state to share, so this starts a fresh top-level read with the
  // standard table and returns true even if the file is missing.
  if (!from.includes) {
    read_config(ctx, name);
    return true;
  }
  // The top file has depth 0, so with a limit of 16 the deepest file allowed has depth 15.
  if (from.include_depth + 1 >= kMaxIncludeDepth) {
    ctx.print("Include nested too deeply in %s, line %d\n", from.path.c_str(), from.line_number);
    return false;
  }
  if (from.includes->files >= kMaxIncludedFiles) {
    ctx.print("Include refused in %s, line %d: more than %d files read\n", from.path.c_str(), from.line_number,
              kMaxIncludedFiles);
    return false;
  }
  return read_file(ctx, name, *from.includes, from.include_depth + 1);
}

}  // namespace sv
