#pragma once
// The transfers of terminal mode (and of a dial script's upload and download commands):
// one protocol letter each way, at 8 data bits, no parity, 1 stop bit. Downloads go into
// the DownLoads directory alone, under the received-file rules of every receiver.
#include <cstdint>
#include <string>

namespace sv {

struct Context;

// Receives with the protocol of the letter (Z Zmodem, H Hydra receive-only, an external
// protocol's letter with external set); 1 when it went well.
int terminal_receive_files(Context& ctx, const std::string& name, std::uint8_t letter, bool external);
// Sends the files matching a path; 1 when every file went well, 0 otherwise (also when
// nothing matches).
int terminal_send_files(Context& ctx, const std::string& path, std::uint8_t letter, bool external);

}  // namespace sv
