// Runs one end of a file-transfer protocol on a line, for interop tests, benchmarks and
// trying a protocol by hand. Not installed.
//
//   xfer_tool [OPTION...] PORT END [ARG...]
//
// PORT is a port description as SORVATH_PORT1 takes it (stdio, /dev/ttyUSB0[,carrier=always],
// tcp:listen=HOST:PORT, tcp:dial). END is one row of the table below, for example
//   zmodem-receive DIR        receive a Zmodem batch into DIR
//   zmodem-send FILE...       send files with Zmodem (blocks of at most 1,024 bytes)
//   zedzap-send FILE...       send files with ZedZap (blocks up to 8,192 bytes)
//   xmodem-receive DIR [NAME] receive one Xmodem, Telink or SEAlink file into DIR
//   xmodem-send FILE          send one file, a SEAlink header offered first
//   telink-send FILE          send one file, a Telink header offered first
//   batch-receive DIR         receive an Xmodem-family batch into DIR
//   batch-send FILE...        send files as a batch (SEAlink, or the name exchange and Telink)
// Options:
//   --rate N          the link rate the protocol assumes (default 115200)
//   --block N         StartBlkLen: the first block length of a sender
//   --messages FILE   a language source whose texts the log uses
//   --log FILE        the status log
//   --task N          the task number (temporary names, request files)
//   --mail ADDR       a mail session with the remote ADDR: broken files are kept for a
//                     resume in ADDR's partial-file list under --hold DIR
//   --hold DIR        the outbound directory
//   --overwrite       OverWrite: a different file of the same name is replaced
//   --no-sealink, --no-resync, --no-slo, --small-window
//                     NoSEAlink, NoResync, NoSLO, SmallWindow for the Xmodem family
//   --quiet           no progress lines
//   --dial TEXT       on a tcp:dial port: dial TEXT first and wait for CONNECT
//   --faults LIST     damage what the line delivers: seed=N,drop=PPM,flip=PPM,burst=PPM,
//                     stall=PPM,stallms=N,loss=BYTES
// Exit code: 0 every file went, 2 the receiver refused a file, 1 failure, 255 usage.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "core/context.h"
#include "core/ctrl_c.h"
#include "core/line/serial.h"
#include "core/log/log.h"
#include "platform/fossil_memory.h"
#include "platform/process.h"
#include "session/transfer/xmodem.h"
#include "session/transfer/zmodem.h"
#include "svutil/language_compiler.h"

namespace {

using namespace sv;

// Everything the tool says goes to the error output: standard output may be the line.
class ErrorConsoleOut final : public ConsoleOut {
 public:
  void write(std::string_view text) override { std::fwrite(text.data(), 1, text.size(), stderr); }
  void write_error(std::string_view text) override { std::fwrite(text.data(), 1, text.size(), stderr); }
};

struct Tool {
  Context& ctx;
  std::vector<std::string> args;
  ZmodemSession zmodem;
  XmodemSession xmodem;
  std::optional<NetAddress> remote;  // a mail session with this node
};

int zmodem_receive_end(Tool& t) {
  if (t.args.size() != 1) return 255;
  std::string dir = t.args[0];
  if (dir.empty() || dir.back() != '/') dir += '/';
  return zmodem_receive(t.ctx, t.zmodem, dir, t.remote ? &*t.remote : nullptr) == 1 ? 0 : 1;
}

int send_files(Tool& t, int big) {
  if (t.args.empty()) return 255;
  int rc = 0;
  int count = 0;
  for (const std::string& f : t.args) {
    int r = zmodem_send(t.ctx, t.zmodem, f.c_str(), nullptr, count, big);
    if (r == kZmodemSendFailed) return 1;
    if (r == kZmodemRefused) rc = 2;
    ++count;
  }
  if (zmodem_send(t.ctx, t.zmodem, nullptr, nullptr, -1, big) == kZmodemSendFailed) return 1;
  return rc;
}

int zmodem_send_end(Tool& t) { return send_files(t, 0); }
int zedzap_send_end(Tool& t) { return send_files(t, 1); }

int xmodem_receive_end(Tool& t) {
  if (t.args.empty() || t.args.size() > 2) return 255;
  const char* name = t.args.size() == 2 ? t.args[1].c_str() : nullptr;
  return xmodem_receive(t.ctx, t.xmodem, t.args[0], name) == kXmodemOk ? 0 : 1;
}

int xmodem_send_end(Tool& t) {
  if (t.args.size() != 1) return 255;
  return xmodem_send(t.ctx, t.xmodem, t.args[0], nullptr) == kXmodemOk ? 0 : 1;
}

int telink_send_end(Tool& t) {
  if (t.args.size() != 1) return 255;
  return telink_send(t.ctx, t.xmodem, t.args[0], nullptr) == kXmodemOk ? 0 : 1;
}

int batch_receive_end(Tool& t) {
  if (t.args.size() != 1) return 255;
  int r = batch_receive(t.ctx, t.xmodem, t.args[0]);
  return r == kXmodemOk || r == kXmodemNoFile ? 0 : 1;
}

int batch_send_end(Tool& t) {
  if (t.args.empty()) return 255;
  for (const std::string& f : t.args)
    if (batch_send(t.ctx, t.xmodem, f.c_str()) != kXmodemOk) return 1;
  return batch_send(t.ctx, t.xmodem, nullptr) == kXmodemOk ? 0 : 1;
}

// The protocol ends the tool can run; a protocol adds its rows here.
struct ProtocolEnd {
  const char* name;
  const char* arguments;
  int (*run)(Tool&);
};
constexpr ProtocolEnd kEnds[] = {
    {"zmodem-receive", "DIR", zmodem_receive_end},
    {"zmodem-send", "FILE...", zmodem_send_end},
    {"zedzap-send", "FILE...", zedzap_send_end},
    {"xmodem-receive", "DIR [NAME]", xmodem_receive_end},
    {"xmodem-send", "FILE", xmodem_send_end},
    {"telink-send", "FILE", telink_send_end},
    {"batch-receive", "DIR", batch_receive_end},
    {"batch-send", "FILE...", batch_send_end},
};

int usage() {
  std::fprintf(stderr, "usage: xfer_tool [OPTION...] PORT END [ARG...]\nends:\n");
  for (const auto& e : kEnds) std::fprintf(stderr, "  %s %s\n", e.name, e.arguments);
  return 255;
}

bool load_messages(Context& ctx, const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::string source((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ErrorConsoleOut out;
  CompiledLanguage lang;
  if (compile_language_source(source, path, 0, out, lang) != 0) return false;
  ctx.messages.install(std::move(lang.data));
  return true;
}

// seed=N,drop=PPM,... into the fault injector's options.
bool parse_faults(const std::string& list, FaultOptions& f) {
  std::size_t at = 0;
  while (at < list.size()) {
    std::size_t comma = list.find(',', at);
    std::string item = list.substr(at, comma == std::string::npos ? std::string::npos : comma - at);
    at = comma == std::string::npos ? list.size() : comma + 1;
    std::size_t eq = item.find('=');
    if (eq == std::string::npos) return false;
    std::string key = item.substr(0, eq);
    long long v = std::strtoll(item.c_str() + eq + 1, nullptr, 10);
    if (key == "seed") f.seed = static_cast<std::uint32_t>(v);
    else if (key == "drop") f.drop_ppm = static_cast<std::uint32_t>(v);
    else if (key == "flip") f.flip_ppm = static_cast<std::uint32_t>(v);
    else if (key == "burst") f.burst_ppm = static_cast<std::uint32_t>(v);
    else if (key == "stall") f.stall_ppm = static_cast<std::uint32_t>(v);
    else if (key == "stallms") f.stall_ms = static_cast<std::uint32_t>(v);
    else if (key == "loss") f.carrier_loss_at = v;
    else return false;
  }
  return true;
}

bool dial(Context& ctx, const std::string& where) {
  std::string cmd = "ATD" + where + "\r";
  fossil_block_write(ctx, reinterpret_cast<const std::uint8_t*>(cmd.data()), cmd.size(), false);
  std::string seen;
  for (int i = 0; i < 3000; ++i) {
    int c = timed_read_byte(ctx, 0);
    if (c >= 0) {
      seen.push_back(static_cast<char>(c));
      if (seen.find("CONNECT") != std::string::npos && seen.back() == '\n') return true;
      if (seen.find("NO CARRIER") != std::string::npos || seen.find("BUSY") != std::string::npos) return false;
      continue;
    }
    give_time_slice(ctx);
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  install_signal_handlers();
  RealClock clock;
  Environment env = Environment::from_process();
  PosixProcessRunner runner;
  ErrorConsoleOut out;
  Context ctx(clock, env, runner, out);
  ctx.run.current_rate = 115200;
  ctx.settings.flow_control = 0;

  std::vector<std::string> words(argv + 1, argv + argc);
  std::size_t i = 0;
  std::optional<FaultOptions> faults;
  std::string dial_text;
  std::optional<NetAddress> remote;
  std::string hold;
  bool quiet = false;
  for (; i < words.size() && words[i].rfind("--", 0) == 0; ++i) {
    const std::string& w = words[i];
    if (w == "--overwrite") {
      ctx.settings.over_write = 1;
      continue;
    }
    if (w == "--no-sealink" || w == "--no-resync" || w == "--no-slo" || w == "--small-window") {
      (w == "--no-sealink"  ? ctx.settings.no_sealink
       : w == "--no-resync" ? ctx.settings.no_resync
       : w == "--no-slo"    ? ctx.settings.no_slo
                            : ctx.settings.small_window) = 1;
      continue;
    }
    if (w == "--quiet") {
      quiet = true;
      continue;
    }
    if (i + 1 >= words.size()) return usage();
    const std::string& v = words[++i];
    if (w == "--rate") ctx.run.current_rate = static_cast<std::uint32_t>(std::strtoul(v.c_str(), nullptr, 10));
    else if (w == "--block") ctx.settings.start_blk_len = static_cast<std::int16_t>(std::atoi(v.c_str()));
    else if (w == "--messages") {
      if (!load_messages(ctx, v)) {
        std::fprintf(stderr, "xfer_tool: cannot load messages from %s\n", v.c_str());
        return 255;
      }
    } else if (w == "--log") ctx.settings.status_log = v;
    else if (w == "--task") ctx.run.task_number = static_cast<std::int16_t>(std::atoi(v.c_str()));
    else if (w == "--hold") hold = v;
    else if (w == "--dial") dial_text = v;
    else if (w == "--mail") {
      NetAddress a{};
      if (std::sscanf(v.c_str(), "%hd:%hd/%hd", &a.zone, &a.net, &a.node) != 3) return usage();
      remote = a;
      ctx.settings.own_addresses[0].zone = a.zone;  // the remote's outbound is the main one
    } else if (w == "--faults") {
      FaultOptions f;
      if (!parse_faults(v, f)) return usage();
      faults = f;
    } else return usage();
  }
  if (i + 2 > words.size()) return usage();
  const std::string port = words[i++];
  const std::string end = words[i++];
  const ProtocolEnd* row = nullptr;
  for (const auto& e : kEnds)
    if (end == e.name) row = &e;
  if (!row) return usage();

  if (!hold.empty()) {
    if (hold.back() != '/') hold += '/';
    ctx.settings.hold = hold;
  }
  if (ctx.settings.status_log) open_logs(ctx, false);

  std::string error;
  std::unique_ptr<FossilBackend> backend = make_fossil_backend(port, error);
  if (!backend) {
    std::fprintf(stderr, "xfer_tool: %s\n", error.c_str());
    return 255;
  }
  if (faults) backend = std::make_unique<FaultInjectingBackend>(std::move(backend), *faults);
  ctx.serial.driver.attach(std::move(backend));
  if (fossil_init(ctx, 0, 6000) != kDriverPresent) {
    std::fprintf(stderr, "xfer_tool: %s\n", ctx.serial.driver.last_error().c_str());
    return 255;
  }
  fossil_get_info(ctx);
  if (auto* b = ctx.serial.driver.backend(); b && !b->local_address().empty())
    std::fprintf(stderr, "address %s\n", b->local_address().c_str());
  if (!dial_text.empty() && !dial(ctx, dial_text)) {
    std::fprintf(stderr, "xfer_tool: no connection to %s\n", dial_text.c_str());
    return 1;
  }

  Tool t{ctx, std::vector<std::string>(words.begin() + static_cast<std::ptrdiff_t>(i), words.end()), {}, {}, {}};
  t.zmodem.show_progress = !quiet;
  t.xmodem.show_progress = !quiet;
  if (remote) {
    t.remote = remote;
    t.xmodem.remote = &*t.remote;
    t.zmodem.session_protocols = kProtoZedZap;
  }
  int rc = row->run(t);
  if (rc == 255) return usage();
  flush_pending_log(ctx);
  close_logs(ctx);
  fossil_deinit(ctx);
  return rc;
}
