#pragma once
// A fresh mailer over fakes for the call, statistics and hand-off tests: the delivered
// messages, an outbound area and a task directory in a temporary tree, a scripted modem
// on the line, and the shown log lines.
#include <memory>
#include <string>
#include <vector>

#include "core/context.h"
#include "core/line/modem.h"
#include "core/line/serial.h"
#include "tests/support/english_messages.h"
#include "tests/support/scripted_modem.h"
#include "tests/support/test_context.h"

namespace sv::test {

inline NetAddress addr(int zone, int net, int node, int point = 0) {
  return NetAddress{static_cast<std::int16_t>(zone), static_cast<std::int16_t>(net),
                    static_cast<std::int16_t>(node), static_cast<std::int16_t>(point), nullptr};
}

class MailerBench {
 public:
  MailerBench() {
    install_english_messages(ctx.messages);
    Settings& s = ctx.settings;
    dir.mkdir("out");
    dir.mkdir("task");
    s.hold = dir.path() + "/out/";
    s.task_path = dir.path() + "/task/";
    s.own_addresses[0] = addr(2, 241, 1);
    s.own_address_count = 1;
    s.real_address = s.own_addresses[0];
    s.boss = addr(2, 241, 0);
    ctx.run.task_number = 1;
    ctx.run.system_configured = 1;
  }

  // The line: a scripted modem answering AT commands.
  void start_modem(std::vector<ScriptedModemRule> rules = {}) {
    modem = make_scripted_modem(std::move(rules));
    fossil_deinit(ctx);
    ctx.serial.driver.attach(std::make_unique<ScriptedModemBackend>(modem));
    fossil_init(ctx, 0, 6000);
    ctx.serial.driver.keyboard().open(-1, &t.clock, nullptr);
    Settings& s = ctx.settings;
    s.modem_responses = default_modem_responses(false);
    s.baud = 38400;
    s.init = "ATZ|";
    s.prefix = "ATDT";
    s.suffix = "|";
  }

  // The log lines shown so far, each as its mark and text.
  std::vector<std::string> log() const {
    std::vector<std::string> lines;
    // A cleared screen is the console's business, not a log line's.
    std::string o = t.out.out;
    for (std::size_t at; (at = o.find("\x1b[H\x1b[2J")) != std::string::npos;) o.erase(at, 7);
    for (std::size_t at = o.find("\r\n"); at != std::string::npos;) {
      const std::size_t next = o.find("\r\n", at + 2);
      std::string chunk = o.substr(at + 2, next == std::string::npos ? std::string::npos : next - at - 2);
      while (!chunk.empty() && chunk.back() == '\n') chunk.pop_back();
      // "%c %8s Sorv %s": the mark, the time, then the text.
      if (chunk.size() >= 16 && chunk.compare(10, 6, " Sorv ") == 0) lines.push_back(chunk[0] + chunk.substr(16));
      at = next;
    }
    return lines;
  }
  bool logged(const std::string& line) const {
    for (const auto& l : log())
      if (l == line) return true;
    return false;
  }
  void clear_log() { t.out.out.clear(); }

  TestContext t;
  Context& ctx = t.ctx;
  TempDir dir;
  std::shared_ptr<ScriptedModemState> modem;
};

}  // namespace sv::test
