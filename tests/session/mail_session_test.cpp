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
#include "core/text.h"
#include "platform/dos_path.h"
#include "session/packet_header.h"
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
  for (int kind = 0; kind < 6; ++kind) {
    const bool yoohoo = kind & 1, hydra = kind == 2 || kind == 3, janus = kind >= 4;
    Call c;
    Node& a = c.caller;
    Node& b = c.answerer;
    if (yoohoo) a.ctx.settings.no_emsi = b.ctx.settings.no_emsi = a.ctx.run.session_no_emsi = b.ctx.run.session_no_emsi = 1;
    // Hydra is offered up to JanusBaud.
    if (hydra || janus) a.ctx.settings.janus_baud = b.ctx.settings.janus_baud = 1 << 20;
    // Without Hydra both sides agree on Janus.
    if (janus) a.ctx.settings.no_hydra = b.ctx.settings.no_hydra = 1;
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
    SCOPED_TRACE(std::string(yoohoo ? "YooHoo" : "EMSI") + (hydra ? " Hydra" : janus ? " Janus" : " ZedZap"));
    EXPECT_NE(a.out.out.find(hydra ? "Hydra" : janus ? "Session method: Janus" : "Session method: ZedZap"),
              std::string::npos);
    if (hydra || janus) {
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
      if (n.size() > 4 && iends_with(n, ".pkt")) {
        ++packets;
        EXPECT_EQ(a.read(a.root + "/in/" + n), "packet from b");
      }
    EXPECT_EQ(packets, 1);
    EXPECT_EQ(a.call_session->session_ok, 1);
    EXPECT_EQ(b.call_session->session_ok, 1);
    // Both count every file: a's request list, packet, three files and the answer to b's
    // request went out; b's request list, packet, file and the answer to a's came back.
    // Janus carries the request lines in packets of its own, not as files.
    const TodayStats &ta = a.ctx.schedule.today, &tb = b.ctx.schedule.today;
    EXPECT_EQ(ta.files_out, janus ? 5 : 6);
    EXPECT_EQ(ta.bytes_out, (janus ? 0 : 11) + 13 + 300000 + 11 + 9 + 10);
    EXPECT_EQ(ta.files_in, janus ? 3 : 4);
    EXPECT_EQ(ta.bytes_in, (janus ? 0 : 10) + 13 + 4 + 8);
    EXPECT_EQ(tb.files_in, ta.files_out);
    EXPECT_EQ(tb.bytes_in, ta.bytes_out);
    EXPECT_EQ(tb.files_out, ta.files_in);
    EXPECT_EQ(tb.bytes_out, ta.bytes_in);
  }
}

TEST(MailSession, ACalledNodeThatDoesNotProveItsPasswordIsOnlyKnown) {
  for (const bool yoohoo : {true, false}) {
    SCOPED_TRACE(yoohoo ? "YooHoo" : "EMSI");
    Call c;
    Node& a = c.caller;
    Node& b = c.answerer;
    if (yoohoo) a.ctx.settings.no_emsi = b.ctx.settings.no_emsi = a.ctx.run.session_no_emsi = b.ctx.run.session_no_emsi = 1;
    // We hold a password for the node we call; it holds none for us and sends none.
    a.listed["2:999/2.0"] = "SECRET";
    for (const char* d : {"known", "prot"}) std::filesystem::create_directories(a.root + "/" + d);
    a.ctx.settings.known_limits.inbound_dir = a.root + "/known/";
    a.ctx.settings.prot_limits.inbound_dir = a.root + "/prot/";
    b.write(b.outbound("2:999/1", ".CUT"), "packet from b");
    c.run();
    SCOPED_TRACE(a.out.out + "\n----\n" + b.out.out);
    EXPECT_NE(a.out.out.find("Password override for outgoing call"), std::string::npos);
    EXPECT_TRUE(std::filesystem::is_empty(a.root + "/prot"));
    int packets = 0;
    for (const auto& e : std::filesystem::directory_iterator(a.root + "/known"))
      if (a.read(e.path()) == "packet from b") ++packets;
    EXPECT_EQ(packets, 1);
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

// Both ends offer neither EMSI nor YooHoo: every call becomes an FTS-0001 session.
void fts0001_only(Node& n) {
  n.ctx.settings.no_emsi = n.ctx.settings.no_wazoo = 1;
  n.ctx.run.session_no_emsi = n.ctx.run.session_no_wazoo = 1;
  // As start-up leaves them: the limits of listed nodes take the normal ones.
  n.ctx.settings.known_limits = n.ctx.settings.prot_limits = n.ctx.settings.normal_limits;
}

// A mail packet from one node to another with a body behind its header.
std::string packet(int from, int to, const std::string& body) {
  PacketHeader h;
  h.orig_node = static_cast<std::uint16_t>(from);
  h.dest_node = static_cast<std::uint16_t>(to);
  h.orig_net = h.dest_net = 999;
  h.orig_zone = h.dest_zone = 2;
  h.set_date(1999, 11, 31, 23, 59, 58);
  const auto raw = h.encode();
  return std::string(raw.begin(), raw.end()) + body + std::string(2, '\0');
}

// The received files of an inbound whose names end so, by their bytes.
std::vector<std::string> files_ending(const Node& n, const std::string& end) {
  std::vector<std::string> found;
  for (const auto& name : n.inbound())
    if (name.size() > end.size() && name.substr(name.size() - end.size()) == end) found.push_back(n.read(n.root + "/in/" + name));
  return found;
}

std::optional<PacketHeader> header_of(const std::string& bytes) {
  return PacketHeader::decode(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
}

bool logged_text(const Node& n, const std::string& text) { return n.out.out.find(text) != std::string::npos; }

TEST(MailSession, Fts0001PacketsFilesAndBarkRequestsBothWays) {
  Call c;
  Node& a = c.caller;
  Node& b = c.answerer;
  fts0001_only(a);
  fts0001_only(b);
  // The passwords differ in case only.
  a.listed["2:999/2.0"] = "Secret";
  b.listed["2:999/1.0"] = "SECRET";
  const std::string big = random_text(98175, 5);
  a.write(a.outbound("2:999/2", ".OUT"), packet(1, 2, "body from a"));
  a.write(a.root + "/files/big.bin", big);
  a.write(a.outbound("2:999/2", ".FLO"), "^" + a.root + "/files/big.bin\n");
  a.write(a.outbound("2:999/2", ".REQ"), "SERVED.TXT\n");
  b.write(b.root + "/public/SERVED.TXT", "answered by b");
  b.write(b.root + "/okfile.lst", b.root + "/public/*.*\n");
  b.write(b.outbound("2:999/1", ".HUT"), packet(2, 1, "body from b"));
  b.write(b.root + "/files/back.txt", "back");
  b.write(b.outbound("2:999/1", ".FLO"), b.root + "/files/back.txt\n");
  b.write(b.outbound("2:999/1", ".REQ"), "ASKED.TXT !pw\n");
  a.write(a.root + "/public/ASKED.TXT", "asked of a");
  a.write(a.root + "/okfile.lst", a.root + "/public/*.* !PW\n");
  a.ctx.settings.req_on_us = 1;

  c.run();
  SCOPED_TRACE(a.out.out + "\n----\n" + b.out.out);
  EXPECT_TRUE(logged_text(a, "Sending mail using FTS-0001 compatible fallback."));
  EXPECT_TRUE(logged_text(b, "Receiving mail using FTS-0001 compatible fallback."));
  EXPECT_TRUE(logged_text(b, "Password-protected session."));
  EXPECT_TRUE(logged_text(b, "Giving mail to 2:999/1."));
  EXPECT_TRUE(logged_text(a, "End of FTS-0001 compatible session."));
  EXPECT_TRUE(logged_text(b, "End of FTS-0001 compatible session."));
  const auto at_b = files_ending(b, ".pkt"), at_a = files_ending(a, ".pkt");
  ASSERT_EQ(at_b.size(), 1u);
  ASSERT_EQ(at_a.size(), 1u);
  EXPECT_EQ(at_b[0].substr(PacketHeader::kSize), std::string("body from a") + std::string(2, '\0'));
  EXPECT_EQ(at_a[0].substr(PacketHeader::kSize), std::string("body from b") + std::string(2, '\0'));
  // Re-addressed on the way: our password upper-cased, the date kept.
  const auto h = header_of(at_b[0]);
  ASSERT_TRUE(h);
  EXPECT_EQ(h->password_text(), "SECRET");
  EXPECT_EQ(h->stamp[0], 1999);
  EXPECT_EQ(a.listed["2:999/2.0"], "Secret");
  EXPECT_EQ(b.read(b.root + "/in/big.bin"), big);
  EXPECT_EQ(a.read(a.root + "/in/back.txt"), "back");
  EXPECT_EQ(a.read(a.root + "/in/served.txt"), "answered by b");
  EXPECT_EQ(b.read(b.root + "/in/asked.txt"), "asked of a");
  EXPECT_FALSE(std::filesystem::exists(a.root + "/files/big.bin"));
  for (const char* ext : {".OUT", ".FLO", ".REQ"}) EXPECT_FALSE(std::filesystem::exists(a.outbound("2:999/2", ext))) << ext;
  for (const char* ext : {".HUT", ".FLO", ".REQ"}) EXPECT_FALSE(std::filesystem::exists(b.outbound("2:999/1", ext))) << ext;
  EXPECT_EQ(a.call_session->session_ok, 1);
  EXPECT_EQ(b.call_session->session_ok, 1);
}

TEST(MailSession, Fts0001WrongPasswordSendsThePacketToBadAndPicksUpNothing) {
  Call c;
  Node& a = c.caller;
  Node& b = c.answerer;
  fts0001_only(a);
  fts0001_only(b);
  a.listed["2:999/2.0"] = "WRONG";
  b.listed["2:999/1.0"] = "SECRET";
  a.write(a.outbound("2:999/2", ".OUT"), packet(1, 2, "unchecked"));
  b.write(b.outbound("2:999/1", ".CUT"), packet(2, 1, "for the real 1"));
  c.run();
  SCOPED_TRACE(a.out.out + "\n----\n" + b.out.out);
  EXPECT_TRUE(files_ending(b, ".pkt").empty());
  const auto bad = files_ending(b, "Bad");
  ASSERT_EQ(bad.size(), 1u);
  EXPECT_EQ(bad[0].substr(PacketHeader::kSize, 9), "unchecked");
  EXPECT_TRUE(logged_text(b, "Password error for 2:999/1"));
  EXPECT_TRUE(logged_text(b, "Mail Packet renamed to '"));
  EXPECT_FALSE(logged_text(b, "Giving mail"));
  EXPECT_TRUE(std::filesystem::exists(b.outbound("2:999/1", ".CUT")));
  EXPECT_TRUE(files_ending(a, ".pkt").empty());
  EXPECT_FALSE(logged_text(a, "WRONG"));
  EXPECT_FALSE(logged_text(b, "SECRET"));
}

TEST(MailSession, Fts0001EmptyPacketAndARefusedPickup) {
  Call c;
  Node& a = c.caller;
  Node& b = c.answerer;
  fts0001_only(a);
  fts0001_only(b);
  a.ctx.settings.no_pickup = 1;
  b.write(b.outbound("2:999/1", ".OUT"), packet(2, 1, "held back"));
  // Packets already in the inbound under the names of the coming seconds stay as they are.
  std::time_t now = std::time(nullptr);
  std::vector<std::string> taken;
  for (int i = 0; i < 30; ++i) {
    std::time_t t = now + i;
    std::tm tm{};
    localtime_r(&t, &tm);
    char name[32];
    std::snprintf(name, sizeof name, "%02d%02d%02d%02d.pkt", tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
    b.write(b.root + "/in/" + name, "older");
    taken.push_back(name);
  }
  c.run();
  SCOPED_TRACE(a.out.out + "\n----\n" + b.out.out);
  for (const std::string& n : taken) EXPECT_EQ(b.read(b.root + "/in/" + n), "older") << n;
  std::vector<std::string> fresh;
  for (const std::string& bytes : files_ending(b, ".pkt"))
    if (bytes != "older") fresh.push_back(bytes);
  ASSERT_EQ(fresh.size(), 1u);
  // Nothing waited for the answerer: an empty packet carried our address.
  EXPECT_EQ(fresh[0].size(), PacketHeader::kEmptyPacketSize);
  const auto h = header_of(fresh[0]);
  ASSERT_TRUE(h);
  EXPECT_EQ(h->orig_node, 1);
  EXPECT_EQ(h->dest_node, 2);
  EXPECT_FALSE(std::filesystem::exists(a.outbound("2:999/2", ".OUT")));
  EXPECT_TRUE(logged_text(a, "Pickup is turned off - refusing mail."));
  EXPECT_TRUE(logged_text(b, "Node 2:999/1 refused to pickup mail."));
  EXPECT_TRUE(std::filesystem::exists(b.outbound("2:999/1", ".OUT")));
}

TEST(MailSession, Fts0001APacketTooShortForItsHeaderEndsTheCallAsFailed) {
  Call c;
  Node& a = c.caller;
  Node& b = c.answerer;
  fts0001_only(a);
  fts0001_only(b);
  a.write(a.outbound("2:999/2", ".OUT"), "short");
  c.run();
  SCOPED_TRACE(a.out.out + "\n----\n" + b.out.out);
  EXPECT_EQ(a.call_session->session_ok, 0);
  EXPECT_EQ(a.call_session->transfer_failed, 1);
  EXPECT_EQ(a.read(a.outbound("2:999/2", ".OUT")), "short");
  EXPECT_TRUE(files_ending(b, ".pkt").empty());
}

// A YooHoo session whose only common method is DietIFNA: the FTS-0001 sending and
// receiving inside WaZOO, without the greeting, end lines or Bark phase.
TEST(MailSession, DietIfnaInsideAYooHooSession) {
  Call c;
  Node& a = c.caller;
  Node& b = c.answerer;
  for (Node* n : {&a, &b}) {
    n->ctx.settings.no_emsi = n->ctx.run.session_no_emsi = 1;
    n->ctx.settings.no_zedzap = 1;
    n->ctx.settings.known_limits = n->ctx.settings.prot_limits = n->ctx.settings.normal_limits;
  }
  a.write(a.outbound("2:999/2", ".OUT"), packet(1, 2, "diet from a"));
  a.write(a.root + "/files/att.txt", "attached by a");
  a.write(a.outbound("2:999/2", ".FLO"), a.root + "/files/att.txt\n");
  b.write(b.outbound("2:999/1", ".OUT"), packet(2, 1, "diet from b"));
  c.run();
  SCOPED_TRACE(a.out.out + "\n----\n" + b.out.out);
  EXPECT_TRUE(logged_text(a, "Session method: DietIFNA"));
  EXPECT_FALSE(logged_text(a, "FTS-0001 compatible"));
  EXPECT_FALSE(logged_text(b, "FTS-0001 compatible"));
  const auto at_b = files_ending(b, ".pkt"), at_a = files_ending(a, ".pkt");
  ASSERT_EQ(at_b.size(), 1u);
  ASSERT_EQ(at_a.size(), 1u);
  EXPECT_EQ(at_b[0].substr(PacketHeader::kSize, 11), "diet from a");
  EXPECT_EQ(at_a[0].substr(PacketHeader::kSize, 11), "diet from b");
  EXPECT_EQ(b.read(b.root + "/in/att.txt"), "attached by a");
  EXPECT_FALSE(std::filesystem::exists(a.outbound("2:999/2", ".OUT")));
  EXPECT_FALSE(std::filesystem::exists(b.outbound("2:999/1", ".OUT")));
}

// The line dies in the middle of the caller's packet: the packet stays where it was and
// goes whole on the next call; nothing half-received counts as mail.
TEST(MailSession, Fts0001ACutCallLosesNoMail) {
  Call c;
  Node& a = c.caller;
  Node& b = c.answerer;
  fts0001_only(a);
  fts0001_only(b);
  const std::string p = packet(1, 2, random_text(60000, 9));
  a.write(a.outbound("2:999/2", ".OUT"), p);
  test::ThreadedLineOptions cut;
  cut.hangup_after = 20000;
  c.run(cut);
  EXPECT_EQ(a.read(a.outbound("2:999/2", ".OUT")).substr(PacketHeader::kSize), p.substr(PacketHeader::kSize));
  EXPECT_TRUE(files_ending(b, ".pkt").empty());
  EXPECT_EQ(a.call_session->session_ok, 0);

  c.run();
  SCOPED_TRACE(a.out.out + "\n----\n" + b.out.out);
  const auto got = files_ending(b, ".pkt");
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].substr(PacketHeader::kSize), p.substr(PacketHeader::kSize));
  EXPECT_FALSE(std::filesystem::exists(a.outbound("2:999/2", ".OUT")));
}

}  // namespace
}  // namespace sv
