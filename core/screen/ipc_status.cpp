#include "core/screen/ipc_status.h"

#include <algorithm>

#include "core/context.h"
#include "platform/dos_path.h"
#include "platform/le_record.h"

namespace sv {

std::vector<std::uint8_t> encode_ipc_status(const IpcStatusRecord& rec) {
  LeWriter w(IpcStatusRecord::kSize);
  w.u16(0);
  w.text(rec.product, IpcStatusRecord::kProductWidth);
  w.u8(0);
  // The status may fill its field: the zeros behind it end the text for a reader.
  const std::size_t n = std::min(rec.status.size(), IpcStatusRecord::kStatusWidth);
  w.bytes(rec.status.data(), n);
  w.zeros(IpcStatusRecord::kStatusWidth - n);
  w.zeros(IpcStatusRecord::kSize - w.size());
  return w.take();
}

std::optional<IpcStatusRecord> decode_ipc_status(const std::uint8_t* data, std::size_t size) {
  if (size < IpcStatusRecord::kSize) return std::nullopt;
  LeReader r(data, IpcStatusRecord::kSize);
  IpcStatusRecord rec;
  r.skip(2);
  rec.product = r.text(IpcStatusRecord::kProductWidth);
  r.skip(1);
  rec.status = r.text(IpcStatusRecord::kStatusWidth);
  if (!r.ok()) return std::nullopt;
  return rec;
}

std::string ipc_status_file_name(const Context& ctx) {
  return format("%sIPC%02X.BBS", ctx.settings.ipc ? ctx.settings.ipc->c_str() : "",
                static_cast<unsigned>(ctx.run.task_number & 0xFF));
}

void write_ipc_status(Context& ctx, std::string_view status) {
  if (!ctx.settings.ipc) return;
  IpcStatusRecord rec;
  rec.status = std::string(status);
  const auto bytes = encode_ipc_status(rec);
  write_file_atomic(path_for_create(ipc_status_file_name(ctx)),
                    std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

}  // namespace sv
