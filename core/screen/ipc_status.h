#pragma once
// The IPC status file "%sIPC%02X.BBS" (the IPC directory, task number): one 128-byte
// record that tells other programs what the line is doing, rewritten at each change of
// status through a temporary name and a rename, so a reader always finds a whole record.
//     0   2  zero
//     2  35  product and version, NUL-padded
//    37   1  zero
//    38  79  status text, NUL-padded (cut at 79 characters)
//   117  11  zeros
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sv {

struct Context;

struct IpcStatusRecord {
  static constexpr std::size_t kSize = 128;
  static constexpr std::size_t kProductWidth = 35;
  static constexpr std::size_t kStatusWidth = 79;
  std::string product = "Sorvathmail 2.60QR";
  std::string status;
};

std::vector<std::uint8_t> encode_ipc_status(const IpcStatusRecord& record);
// nullopt when fewer than kSize bytes are given.
std::optional<IpcStatusRecord> decode_ipc_status(const std::uint8_t* data, std::size_t size);

std::string ipc_status_file_name(const Context& ctx);
// Writes the file when IPC names a directory; a file that cannot be written is skipped.
void write_ipc_status(Context& ctx, std::string_view status);

}  // namespace sv
