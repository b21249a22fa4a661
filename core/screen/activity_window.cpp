#include "core/screen/activity_window.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "core/context.h"
#include "core/file_helpers.h"
#include "core/screen/status_screen.h"
#include "platform/dos_path.h"
#include "platform/le_record.h"

namespace sv {

namespace {

// The file's offsets are 16 bits wide: the history never grows past what they reach.
constexpr int kMaxHistoryBytes = 0xFFFF;

}  // namespace

std::size_t activity_file_size(int lines, int line_length) {
  return kActivityHeaderSize + static_cast<std::size_t>(lines) * static_cast<std::size_t>(line_length) +
         kActivityTrailerSize;
}

std::vector<std::uint8_t> encode_activity_file(const ActivityHistory& h) {
  LeWriter w(activity_file_size(h.lines, h.line_length));
  w.u32(kActivityMagic);
  w.u16(static_cast<std::uint16_t>(h.lines));
  w.u16(static_cast<std::uint16_t>(h.line_length));
  w.u16(static_cast<std::uint16_t>(h.next * h.line_length));
  w.u16(static_cast<std::uint16_t>(h.top * h.line_length));
  w.bytes(h.buffer.data(), h.buffer.size());
  w.u32(kActivityMagic);
  return w.take();
}

ActivityFault decode_activity_file(const std::uint8_t* data, std::size_t size, int lines, int line_length,
                                   ActivityHistory& out) {
  if (lines <= 0 || line_length <= 0) return ActivityFault::kGeometry;
  LeReader r(data, size);
  const std::uint32_t magic = r.u32();
  const int file_lines = r.u16();
  const int file_length = r.u16();
  const int next_offset = r.u16();
  const int top_offset = r.u16();
  if (!r.ok()) return ActivityFault::kShort;
  if (magic != kActivityMagic) return ActivityFault::kMagic;
  if (file_lines != lines || file_length != line_length) return ActivityFault::kGeometry;
  const std::size_t want = activity_file_size(lines, line_length);
  if (size < want) return ActivityFault::kShort;
  if (size > want) return ActivityFault::kLong;
  const int total = lines * line_length;
  for (int offset : {next_offset, top_offset})
    if (offset >= total || offset % line_length != 0) return ActivityFault::kOffset;
  const std::uint8_t* body = data + kActivityHeaderSize;
  for (int i = 0; i < lines; ++i) {
    const std::uint8_t* line = body + static_cast<std::size_t>(i) * static_cast<std::size_t>(line_length);
    if (std::memchr(line, 0, static_cast<std::size_t>(line_length)) == nullptr) return ActivityFault::kUnterminated;
  }
  LeReader trailer(data + want - kActivityTrailerSize, kActivityTrailerSize);
  if (trailer.u32() != kActivityMagic) return ActivityFault::kTrailer;

  out.lines = lines;
  out.line_length = line_length;
  out.buffer.assign(reinterpret_cast<const char*>(body), reinterpret_cast<const char*>(body) + total);
  out.next = next_offset / line_length;
  out.top = top_offset / line_length;
  return ActivityFault::kNone;
}

std::string activity_file_name(const Context& ctx) {
  return format("%s%s.A%02X", ctx.settings.task_path.c_str(), "SORVATH",
                static_cast<unsigned>(ctx.run.task_number & 0xFF));
}

void setup_activity_history(Context& ctx) {
  ScreenState& sc = ctx.screen;
  ActivityHistory& h = sc.history;
  const TextWindow& w = *sc.activity_window;
  int lines = std::max<int>(ctx.settings.recent_activity_lines, w.inner_height);
  h.line_length = std::max(w.inner_width, 0) + 2;
  lines = std::max(std::min(lines, kMaxHistoryBytes / h.line_length), 1);
  ctx.settings.recent_activity_lines = static_cast<std::int16_t>(lines);
  h.lines = lines;
  h.buffer.assign(static_cast<std::size_t>(lines) * static_cast<std::size_t>(h.line_length), '\0');
  h.next = h.top = 0;
}

void load_activity_window(Context& ctx) {
  ScreenState& sc = ctx.screen;
  if (!sc.activity_window || !sc.history.ready()) return;
  window_fill_chars(ctx, *sc.activity_window, ' ');
  std::FILE* f = fopen_shared(ctx, activity_file_name(ctx), "rb", kShareCompat);
  if (!f) return;
  // One byte more than a sound file has tells a longer file apart.
  std::vector<std::uint8_t> bytes(activity_file_size(sc.history.lines, sc.history.line_length) + 1);
  bytes.resize(std::fread(bytes.data(), 1, bytes.size(), f));
  std::fclose(f);
  if (decode_activity_file(bytes.data(), bytes.size(), sc.history.lines, sc.history.line_length, sc.history) ==
      ActivityFault::kNone)
    redraw_activity_window(ctx);
}

void save_activity_window(Context& ctx) {
  const ActivityHistory& h = ctx.screen.history;
  if (!h.ready()) return;
  const auto bytes = encode_activity_file(h);
  write_file_atomic(path_for_create(activity_file_name(ctx)),
                    std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

void redraw_activity_window(Context& ctx, TextWindow& w, const ActivityHistory& h) {
  if (!h.ready() || h.lines <= w.inner_height) return;
  window_fill_chars(ctx, w, ' ');
  for (int row = w.inner_height - 1, i = h.top; row >= 0 && i >= 0; --row, --i) {
    const char* text = h.line(i);
    window_puts_at(ctx, w, row, 0, std::string_view(text, ::strnlen(text, static_cast<std::size_t>(h.line_length))));
  }
}

void redraw_activity_window(Context& ctx) {
  if (ctx.screen.activity_window) redraw_activity_window(ctx, *ctx.screen.activity_window, ctx.screen.history);
}

void activity_add_line(Context& ctx, const std::string& text) {
  ScreenState& sc = ctx.screen;
  if (!ctx.settings.full_screen || !sc.activity_window || !sc.history.ready()) return;
  ActivityHistory& h = sc.history;
  TextWindow& w = *sc.activity_window;
  const std::size_t width = static_cast<std::size_t>(std::max(w.inner_width, 0));
  const std::string shown = text.substr(0, std::min(width, static_cast<std::size_t>(h.line_length - 1)));

  int at = h.next;
  if (at == h.lines - 1 && h.line(at)[0] != '\0') {
    // Full: the oldest line drops out.
    std::memmove(h.line(0), h.line(1), static_cast<std::size_t>(h.lines - 1) * static_cast<std::size_t>(h.line_length));
  } else if (h.next < h.lines - 1) {
    ++h.next;
  }
  std::memset(h.line(at), 0, static_cast<std::size_t>(h.line_length));
  std::memcpy(h.line(at), shown.data(), shown.size());
  h.top = at;

  window_scroll(ctx, w, 1);
  window_puts_at(ctx, w, w.inner_height - 1, 0, shown);
  show_date_time(ctx);
  screen_flush(ctx);
}

}  // namespace sv
