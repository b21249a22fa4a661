#pragma once
// Whether unread netmail waits: in a Squish message base (NetMail "$base") the messages
// without the received bit, in a directory of numbered messages those above the number
// its LASTREAD file holds.
//
// Squish base file (".SQD"): a 256-byte header with the first frame's offset (32-bit at
// 104) and the size of a frame header (16-bit at 130, which must be 28); frames are a
// 28-byte header (the id AFAE4453h, the next frame's offset at 4, the frame type at 24)
// and, for a message (type 0), a 238-byte message header whose first field is the
// attribute word (bit 0004h: received).
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

namespace sv {

struct Context;

constexpr std::size_t kSquishBaseHeaderSize = 256;
constexpr std::size_t kSquishFrameHeaderSize = 28;
constexpr std::size_t kSquishMessageHeaderSize = 238;
constexpr std::uint32_t kSquishFrameId = 0xAFAE4453;

// Reads n bytes at an offset of the base; false when fewer come.
using SquishReadAt = std::function<bool(std::uint64_t offset, std::uint8_t* buffer, std::size_t n)>;

enum class SquishFault { kNone, kSeek, kRead, kTrashed };

struct SquishScan {
  int unread = 0;
  SquishFault fault = SquishFault::kNone;
};

// Walks the frame chain of a base of size bytes. The walk ends at a next-frame offset of
// 0; a chain longer than the file can hold frames (a loop) counts as trashed.
SquishScan scan_squish_base(const SquishReadAt& read_at, std::uint64_t size);

// The unread messages of the base (its name without ".SQD"); problems are logged as
// "!..." lines with the file's name and count nothing.
int count_squish_unread(Context& ctx, const std::string& base);

// The NetMail check of the next-event lines.
bool unread_netmail_waiting(Context& ctx);

}  // namespace sv
