/*
 * Supplies the far end of a call and a mailer context wired to it. The peer hands over scripted
 * bytes once the fake clock reaches their time, and passes written blocks to a callback that can
 * queue an answer. The bench attaches the peer to the driver, opens the line and the logs, and at
 * its end searches the output for passwords.
 */
#include "tests/support/session_peer.h"

#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include <gtest/gtest.h>

#include "tests/support/english_messages.h"
#include "tests/support/fake_nodelist.h"

namespace sv::test {

std::size_t ScriptedPeer::read(std::uint8_t* buf, std::size_t n) {
  const std::int64_t now = clock_.monotonic_ms();
  // Stops at the first entry that is not due, so entries have to be added in time order.
  while (!script_.empty() && script_.front().at <= now) {
    ready_ += script_.front().bytes;
    script_.pop_front();
  }
  const std::size_t k = std::min(n, ready_.size());
  std::memcpy(buf, ready_.data(), k);
  ready_.erase(0, k);
  return k;
}

std::size_t ScriptedPeer::write(const std::uint8_t* buf, std::size_t n) {
  if (refuse_writes) return 0;
  std::string block(reinterpret_cast<const char*>(buf), n);
  // Recorded before the callback runs, so the callback finds this block at the end of written.
  written += block;
  if (on_write) on_write(*this, block);
  return n;
}

bool ScriptedPeer::carrier() {
  if (!dtr_) return false;
  // A negative time means no drop. With a drop at 5000, the carrier stands at 4999 and is gone at
  // 5000.
  return carrier_until_ < 0 || clock_.monotonic_ms() < carrier_until_;
}

SessionBench::SessionBench() {
  install_english_messages(tc.ctx.messages);
  auto p = std::make_unique<ScriptedPeer>(tc.clock);
  // The driver takes ownership below, so this plain pointer is good only while the driver keeps
  // the peer.
  peer = p.get();
  tc.ctx.serial.driver.attach(std::move(p));
  if (fossil_init(tc.ctx, 0, 6000) != kDriverPresent) throw std::runtime_error("no line");
  Settings& s = tc.ctx.settings;
  s.debug_mode = 1;
  s.log_level = 6;
  s.own_addresses[0] = {2, 999, 3, 0, nullptr};
  s.own_address_count = 1;
  s.real_address = s.own_addresses[0];
  tc.ctx.run.version_text = "SV 2.60QR Gamma/x86-64";
  tc.ctx.run.short_version_text = "SV 2.60QR";
  tc.ctx.run.current_rate = 38400;
  install_fake_nodelist(tc.ctx, listed);
  s.status_log = dir / "status.log";
  open_logs(tc.ctx, false);
}

SessionBench::~SessionBench() {
  std::vector<std::string> all = secrets;
  for (const auto& [node, pw] : listed) all.push_back(pw);
  const std::string logged = everything_logged();
  // Passwords under five characters are passed over, as they could turn up in ordinary log text.
  // The failure shows two characters, so it does not print the password itself.
  for (const std::string& pw : all)
    if (pw.size() >= 5 && logged.find(pw) != std::string::npos)
      ADD_FAILURE() << "a password reached the log: " << pw.substr(0, 2) << "...";
}

std::string SessionBench::everything_logged() {
  tc.ctx.log.log_file.flush(false);
  return tc.out.out + dir.read("status.log");
}

NetAddress SessionBench::address(const char* text) {
  NetAddress a;
  parse_address_domain(tc.ctx, text, a);
  return a;
}

}  // namespace sv::test
