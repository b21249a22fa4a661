#pragma once
// The telnet side of a TCP call: IAC commands taken out of received data, IAC doubled in
// sent data, and option negotiation in which binary and suppress-go-ahead are agreed to
// and everything else refused. Each option is answered at most once per direction, so
// a peer that floods requests gets a bounded number of replies. No I/O here.
#include <array>
#include <cstddef>
#include <cstdint>

#include "platform/fossil_byte_queue.h"

namespace sv {

class TelnetCodec {
 public:
  static constexpr std::uint8_t kIac = 255, kDont = 254, kDo = 253, kWont = 252, kWill = 251, kSb = 250,
                                kSe = 240;
  static constexpr std::uint8_t kOptBinary = 0, kOptSga = 3;
  // At most two replies per option (one to DO, one to WILL) of three bytes each.
  static constexpr std::size_t kMaxReplyBytes = 256 * 2 * 3;

  // A new call: the options we offer go to out, so the far side's agreement needs no
  // answer.
  void start(ByteQueue& out);
  // Takes the telnet commands out of received bytes in place and returns the count of
  // data bytes left at the front; replies to option requests are appended to out.
  std::size_t decode(std::uint8_t* buf, std::size_t n, ByteQueue& out);
  // Appends data for the wire with every IAC doubled.
  static void encode(const std::uint8_t* p, std::size_t n, ByteQueue& out);
  // Reply bytes produced since start.
  std::size_t reply_bytes() const { return reply_bytes_; }

 private:
  void option(std::uint8_t verb, std::uint8_t opt, ByteQueue& out);

  int state_ = 0;
  std::uint8_t verb_ = 0;
  // Per option: answered a DO (we will or will not), answered a WILL (do or do not).
  std::array<bool, 256> answered_do_{}, answered_will_{};
  std::size_t reply_bytes_ = 0;
};

}  // namespace sv
