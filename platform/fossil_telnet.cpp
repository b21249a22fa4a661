/*
 * Runs the telnet layer of a byte stream in both directions. The receive side is a state machine
 * whose state_ and verb_ outlive a call, so a command cut in two by a read resumes with the next
 * buffer. start() comes first for each connection: it clears the negotiation state and queues the
 * opening offers. Requests met while decoding go through option(), which appends its answer to the
 * caller's queue.
 */
#include "platform/fossil_telnet.h"

#include <cstring>

namespace sv {

void TelnetCodec::start(ByteQueue& out) {
  state_ = 0;
  reply_bytes_ = 0;
  answered_do_.fill(false);
  answered_will_.fill(false);
  answered_do_[kOptBinary] = answered_do_[kOptSga] = true;
  answered_will_[kOptBinary] = answered_will_[kOptSga] = true;
  const std::uint8_t offer[] = {kIac, kWill, kOptBinary, kIac, kDo, kOptBinary,
                                kIac, kWill, kOptSga,    kIac, kDo, kOptSga};
  out.append(offer, sizeof offer);
}

void TelnetCodec::option(std::uint8_t verb, std::uint8_t opt, ByteQueue& out) {
  // DONT and WONT ask for nothing we do: no reply, so two ends never loop.
  if (verb != kDo && verb != kWill) return;
  auto& answered = verb == kDo ? answered_do_ : answered_will_;
  if (answered[opt]) return;
  answered[opt] = true;
  // After start() both accepted options are already marked, so what gets here is refused: DO 24
  // yields 255 252 24. Agreement is reached only on a codec that was never started.
  const bool ok = opt == kOptBinary || opt == kOptSga;
  const std::uint8_t reply = verb == kDo ? (ok ? kWill : kWont) : (ok ? kDo : kDont);
  const std::uint8_t r[3] = {kIac, reply, opt};
  out.append(r, 3);
  reply_bytes_ += 3;
}

std::size_t TelnetCodec::decode(std::uint8_t* buf, std::size_t n, ByteQueue& out) {
  // kept never passes i, so writing in place cannot overwrite unread bytes: 65 255 255 66 becomes
  // 65 255 66.
  std::size_t kept = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint8_t b = buf[i];
    switch (state_) {
      case 0:
        if (b == kIac) {
          state_ = 1;
        } else {
          // Plain data up to the next IAC moves in one piece.
          const void* next = std::memchr(buf + i, kIac, n - i);
          const std::size_t run = next ? static_cast<std::size_t>(static_cast<const std::uint8_t*>(next) - (buf + i)) : n - i;
          std::memmove(buf + kept, buf + i, run);
          kept += run;
          i += run - 1;
        }
        break;
      case 1:
        if (b == kIac) {
          buf[kept++] = b;
          state_ = 0;
        } else if (b == kDo || b == kDont || b == kWill || b == kWont) {
          verb_ = b;
          state_ = 2;
        } else if (b == kSb) {
          state_ = 3;
        } else {
          state_ = 0;
        }
        break;
      case 2:
        option(verb_, b, out);
        state_ = 0;
        break;
      case 3:  // subnegotiation: skipped to IAC SE
        if (b == kIac) state_ = 4;
        break;
      case 4:
        // A doubled IAC inside a subnegotiation is data, so only IAC SE ends the skipping.
        state_ = b == kSe ? 0 : 3;
        break;
    }
  }
  return kept;
}

void TelnetCodec::encode(const std::uint8_t* p, std::size_t n, ByteQueue& out) {
  while (n > 0) {
    const void* at = std::memchr(p, kIac, n);
    // The run includes the IAC itself: 1 255 2 goes out as 1 255, then 255, then 2.
    const std::size_t run = at ? static_cast<std::size_t>(static_cast<const std::uint8_t*>(at) - p) + 1 : n;
    out.append(p, run);
    if (at) out.push_back(kIac);
    p += run;
    n -= run;
  }
}

}  // namespace sv
