#pragma once
// Two Janus ends in one thread: two mailer contexts with their own directories and
// sessions on one fake clock, over the paced line pair of the Hydra tests (each end's
// input through the fault-injecting wrapper), stepped in turn; and a scripted remote that
// speaks packets through the codec for what a real end never sends.
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "core/context.h"
#include "core/line/serial.h"
#include "core/outbound/addresses.h"
#include "session/session.h"
#include "session/transfer/janus.h"
#include "tests/session/transfer/hydra_harness.h"
#include "tests/support/session_peer.h"

namespace sv::test {

struct JanusEnd {
  JanusEnd(Clock& clock, const std::string& root, const char* me, const char* them)
      : ctx(clock, env, runner, out), root(root) {
    load_messages(ctx.messages);
    Settings& st = ctx.settings;
    st.debug_mode = 1;
    for (const char* d : {"in", "out", "files", "flags", "public"}) std::filesystem::create_directories(root + "/" + d);
    parse_address_domain(ctx, me, st.own_addresses[0]);
    st.own_address_count = 1;
    st.real_address = st.own_addresses[0];
    st.hold = root + "/out/";
    st.flags = root + "/flags/";
    st.normal_limits.inbound_dir = root + "/in/";
    st.normal_limits.req_list = root + "/okfile.lst";
    ctx.run.local_capabilities = FILE_REQUESTS_OK;
    ctx.run.task_number = 1;
    ctx.run.session_no_emsi = 1;
    parse_address_domain(ctx, them, remote);
  }
  void attach(std::unique_ptr<FossilBackend> line, std::uint32_t rate = 115200) {
    if (ctx.serial.driver.is_open()) fossil_deinit(ctx);
    ctx.serial.driver.attach(std::move(line));
    fossil_init(ctx, 0, 6000);
    ctx.run.current_rate = rate;
  }
  // A new call's session with the remote: WaZOO, Janus and requests agreed.
  void begin(bool originator) {
    session = std::make_unique<Session>();
    session_reset(ctx, *session);
    session->outbound_address = session->remote_address = remote;
    session->session_originator = originator ? 1 : 0;
    session->session_protocols = PROTO_JANUS | FILE_REQUESTS_OK;
    // An EMSI session serves every address the remote presented.
    for (std::size_t i = 0; i < remote_akas.size(); ++i) session->remote_addresses[i] = remote_akas[i];
    session->remote_address_count = static_cast<std::int16_t>(remote_akas.size());
    janus = std::make_unique<JanusContext>();
    janus_begin(ctx, *session, *janus);
  }
  bool step() { return janus_step(ctx, *session, *janus); }

  std::string in(const std::string& name) const { return root + "/in/" + name; }
  std::string file(const std::string& name) const { return root + "/files/" + name; }
  std::string outbound(const char* ext) const { return root + "/out/" + make_outbound_name(remote) + ext; }
  std::string outbound_of(const NetAddress& to, const char* ext) const { return root + "/out/" + make_outbound_name(to) + ext; }
  bool logged(const std::string& line) const { return sv::test::logged(out.out, line); }
  std::string tail(std::size_t n = 6000) const { return out.out.substr(out.out.size() > n ? out.out.size() - n : 0); }
  // Received files of the inbound, by name.
  std::vector<std::string> inbound() const {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(root + "/in")) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  }

  Environment env;
  FakeProcessRunner runner;
  MemoryConsoleOut out;
  Context ctx;
  std::string root;
  NetAddress remote{};
  // The remote's addresses in an EMSI session (session_no_emsi 0).
  std::vector<NetAddress> remote_akas;
  std::unique_ptr<Session> session;
  std::unique_ptr<JanusContext> janus;
};

// A fresh paced line between the ends, with faults on each end's input.
inline void connect(JanusEnd& a, JanusEnd& b, const FaultOptions& fa = {}, const FaultOptions& fb = {},
                    std::uint32_t rate = 115200) {
  auto line = std::make_shared<PacedLine>();
  line->bytes_per_second = rate / 10;
  a.attach(std::make_unique<FaultInjectingBackend>(std::make_unique<PacedLineEnd>(line, 0), fa), rate);
  b.attach(std::make_unique<FaultInjectingBackend>(std::make_unique<PacedLineEnd>(line, 1), fb), rate);
}

// One session between the ends until both are over (or the clock has run two hours);
// false when the cap was reached.
inline bool run_session(FakeClock& clock, JanusEnd& a, JanusEnd& b) {
  a.begin(true);
  b.begin(false);
  const std::int64_t cap = clock.monotonic_ms() + 7'200'000;
  bool da = false, db = false;
  while (!(da && db)) {
    if (clock.monotonic_ms() > cap) return false;
    if (!da) da = a.step();
    if (!db) db = b.step();
    if (da != db) clock.advance_ms(1);
  }
  return true;
}

// A remote played by the test over the raw other end of a memory line.
struct JanusScriptedPeer {
  explicit JanusScriptedPeer(FossilBackend* end) : end(end) {}
  void send(std::uint8_t type, const std::string& data, bool crc32 = false) {
    std::vector<std::uint8_t> frame(janus_max_framed(data.size()));
    const std::size_t n = janus_frame_packet(enc, reinterpret_cast<const std::uint8_t*>(data.data()), data.size(),
                                             type, crc32, frame.data());
    end->write(frame.data(), n);
  }
  void send_raw(const std::string& bytes) { end->write(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()); }
  static std::string u32(std::uint32_t v) {
    std::uint8_t b[4];
    janus_put32(b, v);
    return std::string(reinterpret_cast<char*>(b), 4);
  }
  static std::string offer(const std::string& name, std::int64_t size, std::uint64_t time, std::uint8_t caps = 0xc0) {
    std::uint8_t buf[600];
    return std::string(reinterpret_cast<char*>(buf),
                       janus_build_file_name(buf, sizeof buf, name, static_cast<std::uint64_t>(size), time, 0644, caps));
  }
  // Everything the end sent since the last call, as packets (a bad one as 0x40).
  std::vector<std::pair<int, std::string>> take() {
    std::vector<std::pair<int, std::string>> got;
    std::uint8_t buf[4096];
    for (std::size_t n; (n = end->read(buf, sizeof buf)) > 0;)
      for (std::size_t i = 0; i < n; ++i)
        if (int r = janus_decode_byte(dec, buf[i]))
          got.emplace_back(r, std::string(reinterpret_cast<const char*>(dec.buf.data()), dec.length));
    return got;
  }
  FossilBackend* end;
  JanusEncoder enc;
  JanusDecoder dec;
};

}  // namespace sv::test
