// Batches of the Xmodem family: the receiver asks for each file with 'C' (SEAlink and
// Telink senders answer with a header) and falls back to the 11-character file-name
// exchange of plain Xmodem batches; the sender answers 'C' with a SEAlink file and NAK
// with the exchange and a Telink file, and ends the batch with EOT.
#include <cctype>

#include "core/context.h"
#include "core/file_helpers.h"
#include "core/lang/message_ids.h"
#include "core/line/serial.h"
#include "core/log/log.h"
#include "core/text.h"
#include "core/timers.h"
#include "session/transfer/xmodem.h"
#include "session/transfer/xmodem_block.h"
#include "session/transfer/xmodem_line.h"

namespace sv {

using namespace xmodem;

namespace {

constexpr int kMaxTries = 10;
constexpr std::size_t kExchangeLength = 11;

std::uint8_t exchange_sum(const std::string& name) {
  unsigned sum = SUB;
  for (char c : name) sum += static_cast<unsigned char>(c);
  return static_cast<std::uint8_t>(sum);
}

}  // namespace

std::string exchange_name_of(const std::string& file_name) {
  std::size_t slash = file_name.find_last_of("/\\");
  std::string own = slash == std::string::npos ? file_name : file_name.substr(slash + 1);
  std::size_t dot = own.find('.');
  std::string base = own.substr(0, dot);
  std::string ext = dot == std::string::npos ? std::string() : own.substr(dot + 1);
  std::size_t ext_dot = ext.find('.');
  if (ext_dot != std::string::npos) ext.resize(ext_dot);
  // A blank would end the name early at the other end, a control byte is no character.
  auto fit = [](std::string s, std::size_t n) {
    if (s.size() > n) s.resize(n);
    for (char& c : s) {
      unsigned char u = static_cast<unsigned char>(c);
      c = u <= 0x20 || u == 0x7F ? '_' : static_cast<char>(std::toupper(u));
    }
    return s + std::string(n - s.size(), ' ');
  };
  return fit(base, 8) + fit(ext, 3);
}

std::string file_name_of_exchange(const std::string& eleven) {
  std::string s = eleven.substr(0, kExchangeLength);
  s.resize(kExchangeLength, ' ');
  std::string name;
  for (std::size_t i = 0; i < 8 && s[i] != ' '; ++i) name += s[i];
  name += '.';
  for (std::size_t i = 8; i < 11 && s[i] != ' '; ++i) name += s[i];
  return name;
}

int receive_file_name(Context& ctx, std::string& name) {
  int errors = 0;
  for (;;) {
    // MR0: ask for the name.
    if (errors >= kMaxTries) return kXmodemNameFailed;
    name.clear();
    send_byte(ctx, NAK);
    ++errors;
    // MR1: wait for the sender's ACK.
    Timer t = timer_set(ctx, 1000);
    bool started = false;
    while (!started) {
      if (timer_expired(ctx, t)) break;
      if (peek_byte(ctx) >= 0) {
        int c = read_byte(ctx);
        if (c == ACK) started = true;
        else if (c == EOT) return kXmodemNoFile;
        continue;
      }
      if (!carrier(ctx)) return kXmodemCarrierLost;
      give_time_slice(ctx);
    }
    if (!started) continue;
    // MR2: the characters, each acknowledged, until SUB.
    for (;;) {
      int c = timed_read_byte(ctx, 10);
      if (c < 0 || c == 'u') break;
      if (c == EOT) return kXmodemOk;
      if (c == SUB) {
        send_byte(ctx, exchange_sum(name));
        // MR3: the sender's verdict on our checksum.
        if (timed_read_byte(ctx, 10) == ACK) return kXmodemOk;
        break;
      }
      if (name.size() < kExchangeLength) name += static_cast<char>(c);
      send_byte(ctx, ACK);
    }
    if (!carrier(ctx)) return kXmodemCarrierLost;
  }
}

int send_file_name(Context& ctx, const std::string& path) {
  transmit_flow_off(ctx);
  FindEntry e;
  std::string own = find_file(e, path, 0) == 0 ? e.name : std::string();
  find_file(e, path, 2);
  const std::string name = exchange_name_of(own);
  const std::uint8_t sum = exchange_sum(name);
  int errors = 0;
  for (;;) {
    // MS0: wait for the receiver's NAK.
    if (errors >= kMaxTries) return kXmodemNameFailed;
    if (!carrier(ctx)) return kXmodemCarrierLost;
    if (timed_read_byte(ctx, 10) != NAK) {
      ++errors;
      continue;
    }
    send_byte(ctx, ACK);
    send_byte(ctx, static_cast<std::uint8_t>(name[0]));
    std::size_t cursor = 1;
    bool failed = false;
    // MS1: one character per ACK, then SUB.
    for (;;) {
      if (!carrier(ctx)) return kXmodemCarrierLost;
      if (timed_read_byte(ctx, 10) != ACK) {
        failed = true;
        break;
      }
      if (cursor == name.size()) {
        send_byte(ctx, SUB);
        break;
      }
      send_byte(ctx, static_cast<std::uint8_t>(name[cursor++]));
    }
    if (!failed) {
      // MS2: the receiver's checksum.
      if (!carrier(ctx)) return kXmodemCarrierLost;
      if (timed_read_byte(ctx, 10) == sum) {
        send_byte(ctx, ACK);
        return kXmodemOk;
      }
    }
    send_byte(ctx, 'u');
    ++errors;
  }
}

int batch_receive(Context& ctx, XmodemSession& x, const std::string& directory) {
  transmit_flow_off(ctx);
  x.received_files.clear();
  std::string name;  // the exchanged name of the next file
  for (;;) {
    // BR0: ask for the next file.
    if (!ctx.settings.no_sealink) send_byte(ctx, 'C');
    Timer step = timer_set(ctx, 1000);
    Timer overall = timer_set(ctx, 12000);
    int result = 0;
    bool exchanged = false;
    for (;;) {
      // BR1: 'C' every 2 s until the sender answers, the name exchange once it does not.
      Timer again = timer_set(ctx, 200);
      int c = -1;
      bool exchange = false;
      for (;;) {
        if (timer_expired(ctx, again)) {
          if (!ctx.settings.no_sealink) send_byte(ctx, 'C');
          again = timer_set(ctx, 200);
        }
        if (timer_expired(ctx, overall) || ctx.settings.no_sealink || timer_expired(ctx, step)) {
          exchange = true;
          break;
        }
        if ((c = peek_byte(ctx)) >= 0) break;
        if (!carrier(ctx)) return kXmodemCarrierLost;
        give_time_slice(ctx);
      }
      if (exchange) {
        // BR2.
        std::string eleven;
        result = receive_file_name(ctx, eleven);
        if (result != 0) return result;
        name = file_name_of_exchange(eleven);
        if (name.size() > 4 && iends_with(name, ".REQ")) {
          std::string base = name.substr(0, name.size() - 4);
          unsigned task = static_cast<unsigned>(ctx.run.task_number) & 0xFF;
          log_msg(ctx, msg::kInboundRequestFileREQReceived, base.c_str(), base.c_str(), task);
          name = format("%s.R%02x", base.c_str(), task);
        }
        result = receive_one(ctx, x, directory, name.c_str(), false);
        exchanged = true;
        break;
      }
      // BR4: the byte that came.
      if (c == SOH || c == SYN) {
        result = receive_one(ctx, x, directory, name.c_str(), true);
        exchanged = true;
        break;
      }
      read_byte(ctx);
      if (c == EOT) {
        send_byte(ctx, ACK);
        wait_output_sent(ctx, 5);
        return kXmodemOk;
      }
      if (c == 0) step = timer_set(ctx, 2000);
    }
    // BR3. An exchanged name belongs to the file it came with, not to the next one.
    if (exchanged) name.clear();
    if (result != kXmodemOk && result != kXmodemNoFile) return result;
  }
}

int batch_send(Context& ctx, XmodemSession& x, const char* path) {
  transmit_flow_off(ctx);
  if (path == nullptr) {
    // BS4: the receiver asks once more; EOT ends the batch.
    Timer t = timer_set(ctx, 1000);
    while (!timer_expired(ctx, t)) {
      int c = timed_read_byte(ctx, 1);
      if (c == NAK || c == 'C') break;
      if (c < 0 && !carrier(ctx)) break;
    }
    send_byte(ctx, EOT);
    wait_output_sent(ctx, 5);
    return kXmodemOk;
  }
  x.sent_files.clear();
  Timer t = timer_set(ctx, 2000);
  for (;;) {
    if (timer_expired(ctx, t)) return kXmodemTooManyErrors;
    int c = peek_byte(ctx);
    if (c < 0) {
      if (!carrier(ctx)) return kXmodemCarrierLost;
      give_time_slice(ctx);
      continue;
    }
    if (c == NAK) {
      if (send_file_name(ctx, path) != kXmodemOk) return kXmodemNameFailed;
      return send_one(ctx, x, path, nullptr, SYN);
    }
    if (c == 'C') return send_one(ctx, x, path, nullptr, ctx.settings.no_sealink ? SYN : SOH);
    read_byte(ctx);
  }
}

}  // namespace sv
