// Two of our own mailers hold whole sessions over a line between two threads: the
// handshake, then WaZOO with ZedZap, mail packets, attached files with their flow marks
// and file requests both ways.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <thread>

#include "core/context.h"
#include "core/line/serial.h"
#include "core/outbound/addresses.h"
#include "platform/dos_path.h"
#include "session/session.h"
#include "tests/support/english_messages.h"
#include "tests/support/fake_nodelist.h"
#include "tests/support/session_peer.h"
#include "tests/support/test_context.h"
#include "tests/support/threaded_line.h"

namespace sv {
namespace {

// One mailer: its context on the real clock, its directories, its nodelist.
struct Node {
  RealClock clock;
  Environment env;
  FakeProcessRunner runner;
  MemoryConsoleOut out;
  Context ctx{clock, env, runner, out};
  std::string root;
  std::map<std::string, std::string> listed;
  std::unique_ptr<Session> call_session = std::make_unique<Session>();

  Node(const std::string& dir, const char* address, const char* system) : root(dir) {
    test::install_english_messages(ctx.messages);
    Settings& st = ctx.settings;
    for (const char* d : {"out", "in", "files", "public"}) std::filesystem::create_directories(root + "/" + d);
    parse_address_domain(ctx, address, st.own_addresses[0]);
    st.own_address_count = 1;
    st.real_address = st.own_addresses[0];
    st.system = system;
    st.sysop = "Sysop";
    st.hold = root + "/out/";
    st.debug_mode = 1;
    st.log_level = 6;
    st.mailer_mode = 1;  // every transferred file counts in today's figures
    st.full_screen = 0;  // a console mailer: its lines stay in the output
    st.time_out = 2000;
    ctx.run.current_rate = 38400;
    ctx.run.version_text = "SV 2.60QR/test";
    ctx.run.task_number = 1;
    ctx.run.local_capabilities = FILE_REQUESTS_OK;
    st.normal_limits.inbound_dir = root + "/in/";
    st.normal_limits.req_list = root + "/okfile.lst";
    test::install_fake_nodelist(ctx, listed);
  }
  void attach(std::unique_ptr<FossilBackend> line) {
    ctx.serial.driver.attach(std::move(line));
    ASSERT_EQ(fossil_init(ctx, 0, 6000), kDriverPresent);
  }
  std::string outbound(const char* to, const char* ext) {
    NetAddress a;
    parse_address_domain(ctx, to, a);
    return root + "/out/" + make_outbound_name(a) + ext;
  }
  void write(const std::string& path, const std::string& text) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::FILE* f = std::fopen(path.c_str(), "wb");
    std::fwrite(text.data(), 1, text.size(), f);
    std::fclose(f);
  }
  // A file's bytes, its name found without regard to case (Hydra sends names in capitals).
  std::string read(const std::string& name) const {
    std::string s;
    const std::string path = find_existing(name).value_or(name);
    if (std::FILE* f = std::fopen(path.c_str(), "rb")) {
      char buf[4096];
      std::size_t n;
      while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) s.append(buf, n);
      std::fclose(f);
    }
    return s;
  }
  // Received files of the inbound directory (a packet arrives under a made-up name).
  std::vector<std::string> inbound() const {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(root + "/in")) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  }
  // A new call: a new session, the same directories.
  void hang_up_and_forget() { call_session = std::make_unique<Session>(); }
  void run(int originator) {
    Session& session = *call_session;
    session_reset(ctx, session);
    if (originator) session.remote_address = session.outbound_address;
    session_dispatch(ctx, session, originator);
    session_cleanup(ctx, session);
    fossil_deinit(ctx);
  }
};

std::string random_text(std::size_t n, unsigned seed) {
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>((seed = seed * 1103515245u + 12345u) >> 16);
  return s;
}

struct Call {
  test::TempDir dir;
  Node caller{dir / "a", "2:999/1", "Caller System"};
  Node answerer{dir / "b", "2:999/2", "Answerer System"};

  void run(test::ThreadedLineOptions options = {}) {
    caller.hang_up_and_forget();
    answerer.hang_up_and_forget();
    auto pair = test::make_threaded_line_pair(options);
    caller.attach(std::move(pair.a));
    answerer.attach(std::move(pair.b));
    parse_address_domain(caller.ctx, "2:999/2", caller.call_session->outbound_address);
    std::thread b([this] { answerer.run(0); });
    caller.run(1);
    b.join();
  }
};

TEST(MailSession, PacketsFilesAndRequestsBothWays) {
  for (int kind = 0; kind < 4; ++kind) {
    const bool yoohoo = kind & 1, hydra = kind & 2;
    Call c;
    Node& a = c.caller;
    Node& b = c.answerer;
    if (yoohoo) a.ctx.settings.no_emsi = b.ctx.settings.no_emsi = a.ctx.run.session_no_emsi = b.ctx.run.session_no_emsi = 1;
    // Hydra is offered up to JanusBaud.
    if (hydra) a.ctx.settings.janus_baud = b.ctx.settings.janus_baud = 1 << 20;
    const std::string big = random_text(300000, 7);
    a.write(a.outbound("2:999/2", ".OUT"), "packet from a");
    a.write(a.root + "/files/big.bin", big);
    a.write(a.root + "/files/trunc.txt", "truncate me");
    a.write(a.root + "/files/kill.txt", "delete me");
    a.write(a.outbound("2:999/2", ".FLO"),
            a.root + "/files/big.bin\n#" + a.root + "/files/trunc.txt\n^" + a.root + "/files/kill.txt\n");
    a.write(a.outbound("2:999/2", ".REQ"), "SERVED.TXT\n");
    b.write(b.root + "/public/SERVED.TXT", "answered");
    b.write(b.root + "/okfile.lst", b.root + "/public/*.*\n");
    b.write(b.outbound("2:999/1", ".CUT"), "packet from b");
    b.write(b.outbound("2:999/1", ".REQ"), "ASKED.TXT\n");
    a.write(a.root + "/public/ASKED.TXT", "asked of a");
    a.write(a.root + "/okfile.lst", a.root + "/public/*.*\n");
    a.ctx.settings.req_on_us = 1;  // requests are served on the calls we place too
    b.write(b.root + "/files/back.txt", "back");
    b.write(b.outbound("2:999/1", ".CLO"), "^" + b.root + "/files/back.txt\n");

    c.run();
    SCOPED_TRACE(std::string(yoohoo ? "YooHoo" : "EMSI") + (hydra ? " Hydra" : " ZedZap"));
    EXPECT_NE(a.out.out.find(hydra ? "Hydra" : "Session method: ZedZap"), std::string::npos);
    if (hydra) {
      EXPECT_EQ(a.out.out.find("Session method: ZedZap"), std::string::npos);
    }
    SCOPED_TRACE(a.out.out + "\n----\n" + b.out.out);
    EXPECT_EQ(b.read(b.root + "/in/big.bin"), big);
    EXPECT_EQ(b.read(b.root + "/in/trunc.txt"), "truncate me");
    EXPECT_EQ(b.read(b.root + "/in/kill.txt"), "delete me");
    EXPECT_EQ(a.read(a.root + "/files/trunc.txt"), "");
    EXPECT_FALSE(std::filesystem::exists(a.root + "/files/kill.txt"));
    EXPECT_TRUE(std::filesystem::exists(a.root + "/files/big.bin"));
    EXPECT_FALSE(std::filesystem::exists(a.outbound("2:999/2", ".OUT")));
    EXPECT_FALSE(std::filesystem::exists(a.outbound("2:999/2", ".FLO")));
    EXPECT_EQ(a.read(a.root + "/in/served.txt"), "answered");
    EXPECT_EQ(a.read(a.root + "/in/back.txt"), "back");
    EXPECT_EQ(b.read(b.root + "/in/asked.txt"), "asked of a");
    EXPECT_FALSE(std::filesystem::exists(b.root + "/files/back.txt"));
    EXPECT_FALSE(std::filesystem::exists(b.outbound("2:999/1", ".CUT")));
    // Each packet arrives under a name of its own with the packet's bytes.
    int packets = 0;
    for (const auto& n : a.inbound())
      if (n.size() > 4 && (n.substr(n.size() - 4) == ".pkt" || n.substr(n.size() - 4) == ".PKT")) {
        ++packets;
        EXPECT_EQ(a.read(a.root + "/in/" + n), "packet from b");
      }
    EXPECT_EQ(packets, 1);
    EXPECT_EQ(a.call_session->session_ok, 1);
    EXPECT_EQ(b.call_session->session_ok, 1);
    // Both count every file: a's request list, packet, three files and the answer to b's
    // request went out; b's request list, packet, file and the answer to a's came back.
    const TodayStats &ta = a.ctx.schedule.today, &tb = b.ctx.schedule.today;
    EXPECT_EQ(ta.files_out, 6);
    EXPECT_EQ(ta.bytes_out, 11 + 13 + 300000 + 11 + 9 + 10);
    EXPECT_EQ(ta.files_in, 4);
    EXPECT_EQ(ta.bytes_in, 10 + 13 + 4 + 8);
    EXPECT_EQ(tb.files_in, ta.files_out);
    EXPECT_EQ(tb.bytes_in, ta.bytes_out);
    EXPECT_EQ(tb.files_out, ta.files_in);
    EXPECT_EQ(tb.bytes_out, ta.bytes_in);
  }
}

TEST(MailSession, ACutCallResumesWithWhatWasLeft) {
  Call c;
  Node& a = c.caller;
  Node& b = c.answerer;
  const std::string one = random_text(200000, 1), two = random_text(200000, 2);
  a.write(a.root + "/files/one.bin", one);
  a.write(a.root + "/files/two.bin", two);
  a.write(a.outbound("2:999/2", ".FLO"), "^" + a.root + "/files/one.bin\n^" + a.root + "/files/two.bin\n");
  // The line goes dead once the answerer has taken in about a quarter of the files.
  test::ThreadedLineOptions cut;
  cut.hangup_after = 120000;
  c.run(cut);
  EXPECT_TRUE(std::filesystem::exists(a.outbound("2:999/2", ".FLO")));

  // The same two nodes call again: what was cut off is resumed, nothing goes twice.
  c.run();
  SCOPED_TRACE(a.out.out + "\n----\n" + b.out.out);
  EXPECT_EQ(b.read(b.root + "/in/one.bin"), one);
  EXPECT_EQ(b.read(b.root + "/in/two.bin"), two);
  EXPECT_FALSE(std::filesystem::exists(a.outbound("2:999/2", ".FLO")));
  EXPECT_FALSE(std::filesystem::exists(a.root + "/files/one.bin"));
  EXPECT_FALSE(std::filesystem::exists(a.root + "/files/two.bin"));
  EXPECT_NE(a.out.out.find("Synchronizing to Offset"), std::string::npos);
}

}  // namespace
}  // namespace sv
