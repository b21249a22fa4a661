/*
 * Keeps the numbered message texts with their key tables, product names and key sequences, and
 * loads them from the end of the running program. Loading goes from trailer to block, then through
 * the message count, the parser and a comparison of printf conversions, and installs the result
 * last. The text pointers and the active key table usually point into the same object that owns
 * the data, so copying, moving and installing each have to redirect them.
 */
#include "core/lang/message_table.h"
#include "platform/fd_io.h"

#include <cerrno>
#include <cstring>
#include <string_view>
#include <memory>
#include <new>

#include "core/context.h"
#include "core/lang/message_conversions.h"
#include "core/program_exit.h"
#include "platform/console_out.h"

namespace sv {

MessageTable::MessageTable(const MessageTable& other)
    : loaded(other.loaded),
      texts(other.texts),
      terminal_key_table(other.terminal_key_table),
      mailer_key_table(other.mailer_key_table),
      active_key_table(other.active_key_table),
      product_names(other.product_names),
      key_sequences(other.key_sequences) {
  // The pointers just copied still lead into the other table's storage.
  repoint(other);
}

MessageTable& MessageTable::operator=(const MessageTable& other) {
  if (this != &other) {
    // The full copy is made first, so a failed allocation leaves this table as it was.
    MessageTable copy(other);
    *this = std::move(copy);
  }
  return *this;
}

MessageTable::MessageTable(MessageTable&& other) noexcept
    : loaded(std::move(other.loaded)),
      texts(other.texts),
      terminal_key_table(std::move(other.terminal_key_table)),
      mailer_key_table(std::move(other.mailer_key_table)),
      active_key_table(other.active_key_table),
      product_names(std::move(other.product_names)),
      key_sequences(std::move(other.key_sequences)) {
  // The vector hands over its storage, so the strings and the pointers into them stay.
  if (other.active_key_table == &other.terminal_key_table) active_key_table = &terminal_key_table;
  if (other.active_key_table == &other.mailer_key_table) active_key_table = &mailer_key_table;
  // The strings now belong to this table; cleared pointers make get() on the emptied one return
  // "".
  other.texts.fill(nullptr);
  other.active_key_table = nullptr;
}

MessageTable& MessageTable::operator=(MessageTable&& other) noexcept {
  if (this == &other) return *this;
  const bool term = other.active_key_table == &other.terminal_key_table;
  const bool mail = other.active_key_table == &other.mailer_key_table;
  // The vector passes on its storage, so the addresses copied into texts on the next line stay
  // valid, short strings included.
  loaded = std::move(other.loaded);
  texts = other.texts;
  terminal_key_table = std::move(other.terminal_key_table);
  mailer_key_table = std::move(other.mailer_key_table);
  // A table inside the other object becomes the same table of this one; a pointer to an outside
  // table, or null, is kept.
  active_key_table = term ? &terminal_key_table : mail ? &mailer_key_table : other.active_key_table;
  product_names = std::move(other.product_names);
  key_sequences = std::move(other.key_sequences);
  other.texts.fill(nullptr);
  other.active_key_table = nullptr;
  return *this;
}

void MessageTable::repoint(const MessageTable& from) {
  for (std::size_t i = 0; i < texts.size(); ++i) {
    // Addresses are compared, not texts: a pointer to the source's own string i moves to this
    // table's string i, while one set by set_for_test does not match and stays.
    if (i < from.loaded.size() && from.texts[i] == from.loaded[i].c_str()) texts[i] = loaded[i].c_str();
  }
  if (from.active_key_table == &from.terminal_key_table) active_key_table = &terminal_key_table;
  if (from.active_key_table == &from.mailer_key_table) active_key_table = &mailer_key_table;
}

void MessageTable::install(LanguageData data) {
  loaded = std::move(data.messages);
  // Cleared first, so numbers beyond a shorter list read as "" and do not point at freed strings.
  texts.fill(nullptr);
  // The pointers are taken after the move into loaded. Changing or growing loaded later would
  // leave them dangling.
  for (std::size_t i = 0; i < loaded.size() && i < texts.size(); ++i) texts[i] = loaded[i].c_str();
  terminal_key_table = std::move(data.terminal_keys);
  mailer_key_table = std::move(data.mailer_keys);
  // Any earlier choice is dropped; translate_key returns keys unbound until set_key_table is
  // called.
  active_key_table = nullptr;
  product_names = std::move(data.product_names);
  // The default is written into each empty entry, so {"A", ""} with the default "Unknown" becomes
  // {"A", "Unknown"} and the default itself need not be kept.
  for (std::string& name : product_names)
    if (name.empty()) name = data.default_product;
  key_sequences = std::move(data.key_sequences);
}

// Walks the format once, adding letters in the order printf takes its arguments. "%-5.*ld%%" gives
// "il": an int for the '*', a long for the number, nothing for "%%".
std::string printf_conversions(const char* format) {
  std::string kinds;
  const char* p = format;
  while (*p) {
    if (*p++ != '%') continue;
    if (*p == '%') {
      ++p;
      continue;
    }
    if (*p == '\0') {
      kinds += '?';
      break;
    }
    // A digit string followed by '$' numbers the argument: never accepted.
    const char* q = p;
    while (*q >= '0' && *q <= '9') ++q;
    // "%1$s" adds one '?'; the scan goes on behind the '$', so the 's' counts as plain text.
    if (*q == '$') {
      kinds += '?';
      p = q + 1;
      continue;
    }
    while (*p && std::strchr("-+ #0'", *p)) ++p;
    // A '*' width takes an int argument of its own, ahead of the value.
    if (*p == '*') {
      kinds += 'i';
      ++p;
    } else {
      while (*p >= '0' && *p <= '9') ++p;
    }
    if (*p == '.') {
      ++p;
      if (*p == '*') {
        kinds += 'i';
        ++p;
      } else {
        while (*p >= '0' && *p <= '9') ++p;
      }
    }
    // The length modifier, as a view of the format itself.
    std::string_view length;
    // The doubled letters are tried first; otherwise "lld" would be read as 'l' with a second 'l'
    // as its conversion.
    if ((p[0] == 'h' && p[1] == 'h') || (p[0] == 'l' && p[1] == 'l')) {
      length = std::string_view(p, 2);
      p += 2;
    } else if (*p && std::strchr("hlLqjzt", *p)) {
      length = std::string_view(p, 1);
      ++p;
    }
    const char c = *p;
    // Tested before the strchr calls below, which would also find the terminating NUL, and before
    // p steps past the end.
    if (c == '\0') {
      kinds += '?';
      break;
    }
    ++p;
    if (std::strchr("diouxX", c)) {
      // Types shorter than int are promoted when passed, so "%hd" and "%d" take the same argument.
      if (length.empty() || length == "h" || length == "hh") kinds += 'i';
      else if (length == "l") kinds += 'l';
      else if (length == "ll" || length == "q") kinds += 'q';
      else if (length == "z") kinds += 'z';
      else if (length == "j") kinds += 'j';
      else if (length == "t") kinds += 't';
      else kinds += '?';
    } else if (c == 'c') {
      kinds += length.empty() ? 'i' : '?';
    } else if (c == 's') {
      kinds += length.empty() ? 's' : '?';
    } else if (std::strchr("fFeEgGaA", c)) {
      // An 'l' changes nothing for a floating conversion; 'L' would take a long double and is
      // refused.
      kinds += (length.empty() || length == "l") ? 'f' : '?';
    } else if (c == 'p') {
      kinds += length.empty() ? 'p' : '?';
    } else {
      kinds += '?';  // %n and anything unknown
    }
  }
  return kinds;
}

// Number, kind and order of the arguments must agree: "%s %d" gives "si" and "%d %s" gives "is".
// Messages beyond the shorter list are not compared.
int first_conversion_mismatch(const std::vector<std::string>& messages) {
  const std::size_t n = std::min(messages.size(), kDeliveredConversions.size());
  for (std::size_t i = 0; i < n; ++i) {
    const std::string_view delivered = kDeliveredConversions[i];
    // A delivered text that is no usable format is never used as one.
    if (delivered.find('?') != std::string_view::npos) continue;
    if (printf_conversions(messages[i].c_str()) != delivered) return static_cast<int>(i);
  }
  return -1;
}

namespace {

// Does not return, so a caller closes its file before the call.
[[noreturn]] void refuse(Context& ctx, const std::string& text) {
  ctx.out.write_error(text);
  program_exit(ctx, 250);
}


}  // namespace

void load_language_block(Context& ctx, const std::string& argv0) {
  // The running program's own file, whatever name or path started it.
  const int fd = open_read("/proc/self/exe");
  if (fd < 0) refuse(ctx, format("Can not open input file %s\n", argv0.c_str()));
  const off_t file_size = static_cast<off_t>(fd_size(fd).value_or(0));
  std::uint8_t tail[kLanguageTrailerSize];
  // The size is tested first, so the read position cannot be negative. The trailer is two length
  // bytes followed by the four marker bytes.
  if (file_size < static_cast<off_t>(kLanguageTrailerSize) ||
      !read_exact_at(fd, tail, sizeof tail, file_size - static_cast<off_t>(kLanguageTrailerSize)) ||
      std::memcmp(tail + 2, kLanguageTrailer.data(), kLanguageTrailer.size()) != 0) {
    close_fd(fd);
    refuse(ctx, format("Can not read language file from %s\n", argv0.c_str()));
  }
  // Low byte first: 0x34, 0x12 means 0x1234, or 4660 bytes, and the block then starts 4666 bytes
  // before the end of the file.
  const std::size_t size = static_cast<std::size_t>(tail[0] | (tail[1] << 8));
  const off_t start = file_size - static_cast<off_t>(kLanguageTrailerSize + size);
  if (start < 0) {
    close_fd(fd);
    refuse(ctx, format("Can not read language file from %s\n", argv0.c_str()));
  }
  std::unique_ptr<std::uint8_t[]> block(new (std::nothrow) std::uint8_t[size ? size : 1]);
  if (!block) {
    close_fd(fd);
    refuse(ctx, "Unable to allocate string memory\n");
  }
  if (!read_exact_at(fd, block.get(), size, start)) {
    close_fd(fd);
    refuse(ctx, format("Could not read language data from file %s\n", argv0.c_str()));
  }
  if (!close_checked(fd)) refuse(ctx, format("Unable to close language file %s\n", argv0.c_str()));

  // The count is compared before the full parse, so a block with another count gets its own error
  // text; one too short to hold a count is reported as damaged further down.
  const auto count = language_block_message_count(block.get(), size);
  if (count && *count != kMessageCount)
    refuse(ctx, format("Count of %d from file does not match %d required\n", *count, kMessageCount));
  auto data = read_language_block(block.get(), size);
  if (!count || !data)
    refuse(ctx, format("Language data in file %s is damaged\n", argv0.c_str()));
  const int bad = first_conversion_mismatch(data->messages);
  if (bad >= 0)
    refuse(ctx, format("Message %d from file does not match the placeholders required\n", bad));
  ctx.messages.install(std::move(*data));
}

}  // namespace sv
