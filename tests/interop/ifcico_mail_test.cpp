// Mail sessions against ifcico over loopback TCP, both ways, with each protocol both
// sides share: a mail packet and attached files each way (compared byte for byte), the
// flow marks applied on both sides, and file requests answered by each side's server.
// Our end is the session_end tool with its own outbound, inbound and request list,
// handed the connection by socat. Each TEST is one session, so ctest runs them apart.
#include <gtest/gtest.h>

#include <cstring>

#include <algorithm>
#include <filesystem>
#include <string>

#include "tests/interop/ifcico_peer.h"
#include "tests/support/loopback_port.h"
#include "tests/support/test_context.h"

namespace sv {
namespace {

namespace fs = std::filesystem;
using test::sh_quote;

enum class Protocol { kZedZap, kZmodem, kHydra };

struct Case {
  bool we_call;
  bool yoohoo;
  Protocol protocol;
  bool requests;
  // How our side answers ifcico's request: our server alone, with a response template,
  // or through a request processor.
  enum class Answer { server, template_file, srif } answer = Answer::server;
};

std::string random_bytes(std::size_t n, unsigned seed) {
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>((seed = seed * 1103515245u + 12345u) >> 16);
  return s;
}

bool has(const std::string& text, const std::string& what) { return text.find(what) != std::string::npos; }

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

class IfcicoMail : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!test::have(test::kIfcico) || !test::have(test::kIfindex) || !test::have_socat())
      GTEST_SKIP() << "ifcico or socat not installed";
    tool_ = std::string(SV_BINARY_DIR) + "/session_end";
    if (!test::have(tool_)) GTEST_SKIP() << "session_end not built";
    for (const char* d : {"nl", "ours/out", "ours/in", "ours/files", "ours/public", "ifcico/inb", "ifcico/outb",
                          "ifcico/log", "ifcico/pub", "ifcico/files"})
      dir_.mkdir(d);
    fs::copy_file(std::string(SV_SOURCE_DIR) + "/tests/interop/fixtures/ifcico_nodelist", dir_ / "nl/nodelist");
  }

  // Every received file of that name under a directory, whatever its case (ifcico files
  // what it receives on its own calls under a directory of its own inside its inbound).
  std::vector<std::string> received(const std::string& root, const std::string& name) const {
    std::vector<std::string> found;
    for (const auto& e : fs::recursive_directory_iterator(root))
      if (e.is_regular_file() && lower(e.path().filename()) == name) found.push_back(e.path());
    return found;
  }
  std::string read_path(const std::string& path) const {
    return dir_.read(path.substr(dir_.path().size() + 1));
  }
  // Packets are received under names of their own: the bytes of each one found.
  std::vector<std::string> packets(const std::string& root) const {
    std::vector<std::string> found;
    for (const auto& e : fs::recursive_directory_iterator(root))
      if (e.is_regular_file() && lower(e.path().extension()) == ".pkt") found.push_back(read_path(e.path()));
    return found;
  }

  void run(const Case& k) {
    const std::string ours_addr = k.we_call ? "2:999/1" : "2:999/2";
    const std::string their_addr = k.we_call ? "2:999/2" : "2:999/1";
    const std::string their_hex = k.we_call ? "03e70002" : "03e70001";  // our outbound name for ifcico
    const std::string ours_hex = k.we_call ? "03e70001" : "03e70002";   // ifcico's for us
    const std::string home = dir_ / "ifcico";
    const std::string ours = dir_ / "ours";

    std::string options = "NoTcp";
    if (k.yoohoo) options += " NoEMSI";
    if (k.protocol != Protocol::kHydra) options += " NoHydra";
    if (k.protocol == Protocol::kZmodem) options += " NoZedZap";
    dir_.write("ifcico/config", "logfile " + home + "/log/iflog\ndebugfile " + home + "/log/ifdebug\naddress " +
                                    their_addr + "@fidonet\ninbound " + home + "/inb\noutbound " + home +
                                    "/outb\npublic " + home + "/pub\nnodelist " + (dir_ / "nl/nodelist") +
                                    "\nsequencer " + home + "/seq\noptions " + options +
                                    "\nName Peer_X\nLocation Loopback\nSysOp Test Sysop\nPhone -Unpublished-\n"
                                    "Speed 33600\nFlags XA,V34,CM\n");
    std::system((std::string(test::kIfindex) + " -I " + sh_quote(home + "/config") + " >/dev/null 2>&1").c_str());

    // What each side has for the other: a packet, a file sent as it is, one to truncate
    // once sent and one to delete once sent.
    our_packet_ = random_bytes(3000, 1);
    their_packet_ = random_bytes(2500, 2);
    our_file_ = random_bytes(150000, 3);
    their_file_ = random_bytes(120000, 4);
    dir_.write("ours/out/" + their_hex + ".out", our_packet_);
    dir_.write("ours/files/oatt.bin", our_file_);
    dir_.write("ours/files/otrunc.txt", "truncate me, ours");
    dir_.write("ours/files/okill.txt", "delete me, ours");
    dir_.write("ours/out/" + their_hex + ".flo",
               ours + "/files/oatt.bin\n#" + ours + "/files/otrunc.txt\n^" + ours + "/files/okill.txt\n");
    dir_.write("ifcico/outb/" + ours_hex + ".out", their_packet_);
    dir_.write("ifcico/files/tatt.bin", their_file_);
    dir_.write("ifcico/files/ttrunc.txt", "truncate me, theirs");
    dir_.write("ifcico/files/tkill.txt", "delete me, theirs");
    dir_.write("ifcico/outb/" + ours_hex + ".flo",
               home + "/files/tatt.bin\n#" + home + "/files/ttrunc.txt\n^" + home + "/files/tkill.txt\n");
    if (k.requests) {
      dir_.write("ours/public/asked.txt", "asked of us");
      dir_.write("ours/okfile.lst", ours + "/public/*.*\n");
      dir_.write("ifcico/pub/served.txt", "served by ifcico");
      dir_.write("ifcico/outb/" + ours_hex + ".req", "asked.txt\r\n");
      dir_.write("ours/out/" + their_hex + ".req", "served.txt\r\n");
    }

    std::string args = " --hold " + sh_quote(ours + "/out") + " --inbound " + sh_quote(ours + "/in");
    if (k.requests) args += " --okfile " + sh_quote(ours + "/okfile.lst") + " --serve-requests";
    if (k.answer == Case::Answer::template_file) {
      dir_.write("ours/resp.tpl", "%text 9 Sent you %request from %system.\r\n%status\r\n");
      args += " --template " + sh_quote(ours + "/resp.tpl");
    } else if (k.answer == Case::Answer::srif) {
      // A processor of our own: it answers every request with the file it names.
      dir_.write("ours/erp.sh", "#!/bin/sh\n"
                                "list=$(sed -n 's/^ResponseList //p' \"$1\")\n"
                                "req=$(sed -n 's/^RequestList //p' \"$1\")\n"
                                "for f in $(tr -d '\\r' < \"$req\"); do echo \"+" + ours + "/public/$f\" >> \"$list\"; done\n"
                                "echo run >> " + ours + "/erp.runs\n");
      ::chmod((dir_ / "ours/erp.sh").c_str(), 0755);
      args += " --srif " + sh_quote(ours + "/erp.sh %s");
    }
    if (k.protocol == Protocol::kHydra) args += " --janus-baud 38400";
    if (k.yoohoo) args += " --no-emsi";
    const std::string cmd = "exec timeout 40 " + sh_quote(tool_) + " --lang " +
                            sh_quote(std::string(SV_SOURCE_DIR) + "/svutil/lang/english.txt") + " --log " +
                            sh_quote(dir_ / "ours.log") + " --address " + ours_addr + " " +
                            (k.we_call ? "--call " + their_addr : std::string("--answer")) + args;
    // Our end runs in its own directory, as a mailer runs in its system directory: the
    // responses it makes to requests are made there.
    dir_.write("ours.sh", "#!/bin/sh\ncd " + sh_quote(ours) + " || exit 1\n" + cmd + " 2>" + sh_quote(dir_ / "ours.err") + "\n");
    ::chmod((dir_ / "ours.sh").c_str(), 0755);

    const int port = test::unused_loopback_port();
    const std::string listen = "socat TCP-LISTEN:" + std::to_string(port) + ",bind=127.0.0.1,reuseaddr EXEC:";
    const std::string ifcico = "timeout 40 " + std::string(test::kIfcico) + " -I " + home + "/config -x jk";
    std::string script;
    if (k.we_call)
      script = listen + sh_quote(ifcico) + ",nofork 2>/dev/null & SP=$!; " + test::wait_listening(port) +
               "timeout 45 socat TCP:127.0.0.1:" + std::to_string(port) + " EXEC:" + sh_quote(dir_ / "ours.sh") +
               " 2>/dev/null; wait $SP";
    else
      script = listen + sh_quote(dir_ / "ours.sh") + ",nofork 2>/dev/null & SP=$!; " + test::wait_listening(port) +
               ifcico + " -a 127.0.0.1:" + std::to_string(port) + " f2.n999.z2 >/dev/null 2>&1; wait $SP";
    std::system(("/bin/sh -c " + sh_quote(script)).c_str());
    ours_log_ = dir_.read("ours.log");
    their_log_ = dir_.read("ifcico/log/iflog");
  }

  // The file of that name received under a directory, or "" (and a failure) if none or more.
  std::string one_received(const std::string& root, const std::string& name) {
    const auto found = received(root, name);
    EXPECT_EQ(found.size(), 1u) << name << " under " << root;
    return found.size() == 1 ? read_path(found[0]) : "";
  }

  // What ifcico counted one way: its files and bytes from its "<word> N bytes in" lines.
  std::pair<int, long> ifcico_counted(const std::string& word) const {
    std::pair<int, long> n{0, 0};
    const std::string key = word + " ";
    for (std::size_t at = their_log_.find(key); at != std::string::npos; at = their_log_.find(key, at + 1)) {
      if (at > 0 && their_log_[at - 1] != ' ') continue;
      char* end = nullptr;
      const long bytes = std::strtol(their_log_.c_str() + at + key.size(), &end, 10);
      if (end && std::strncmp(end, " bytes in ", 10) == 0) {
        ++n.first;
        n.second += bytes;
      }
    }
    return n;
  }

  void expect_mail_both_ways(const Case& k) {
    SCOPED_TRACE("ours:\n" + ours_log_ + "\nifcico:\n" + their_log_);
    EXPECT_TRUE(has(ours_log_, "End of WaZOO/EMSI Session."));
    // Our statistics count every file ifcico sent us and every one it took from us.
    const auto in = ifcico_counted("sent"), out = ifcico_counted("received");
    EXPECT_GE(in.first, 4);
    EXPECT_GE(out.first, 4);
    char stats[128];
    std::snprintf(stats, sizeof stats, " Received: %d/%ldK Sent: %d/%ldK ", in.first, (in.second + 512) / 1024,
                  out.first, (out.second + 512) / 1024);
    EXPECT_TRUE(has(ours_log_, stats)) << stats;
    // ifcico names our system in its log, whichever hello carried it.
    EXPECT_TRUE(has(their_log_, "Sorvath Test"));
    const std::string ours_in = dir_ / "ours/in", their_in = dir_ / "ifcico/inb";
    EXPECT_TRUE(one_received(their_in, "oatt.bin") == our_file_);
    EXPECT_TRUE(one_received(ours_in, "tatt.bin") == their_file_);
    EXPECT_EQ(one_received(their_in, "otrunc.txt"), "truncate me, ours");
    EXPECT_EQ(one_received(their_in, "okill.txt"), "delete me, ours");
    EXPECT_EQ(one_received(ours_in, "ttrunc.txt"), "truncate me, theirs");
    EXPECT_EQ(one_received(ours_in, "tkill.txt"), "delete me, theirs");
    // The marks on both sides: kept, truncated, deleted.
    EXPECT_TRUE(dir_.read("ours/files/oatt.bin") == our_file_);
    EXPECT_EQ(fs::file_size(dir_ / "ours/files/otrunc.txt"), 0u);
    EXPECT_FALSE(fs::exists(dir_ / "ours/files/okill.txt"));
    EXPECT_TRUE(dir_.read("ifcico/files/tatt.bin") == their_file_);
    EXPECT_EQ(fs::file_size(dir_ / "ifcico/files/ttrunc.txt"), 0u);
    EXPECT_FALSE(fs::exists(dir_ / "ifcico/files/tkill.txt"));
    // The packets, each arrived once under a name of its receiver's (ifcico may add one
    // of its own, its report on our request).
    const auto ours_got = packets(ours_in), theirs_got = packets(their_in);
    EXPECT_EQ(std::count(ours_got.begin(), ours_got.end(), their_packet_), 1);
    EXPECT_EQ(theirs_got.size(), 1u);
    EXPECT_TRUE(theirs_got.size() == 1 && theirs_got[0] == our_packet_);
    if (k.requests) {
      EXPECT_EQ(one_received(their_in, "asked.txt"), "asked of us");
      EXPECT_EQ(one_received(ours_in, "served.txt"), "served by ifcico");
    }
    // Nothing left to send on either side.
    for (const auto& e : fs::directory_iterator(dir_ / "ours/out")) ADD_FAILURE() << "left: " << e.path();
    for (const auto& e : fs::directory_iterator(dir_ / "ifcico/outb"))
      if (lower(e.path().extension()) != ".sts") ADD_FAILURE() << "left: " << e.path();
  }

  void check(const Case& k, const char* our_method, const char* their_protocol) {
    run(k);
    expect_mail_both_ways(k);
    EXPECT_TRUE(has(ours_log_, our_method)) << ours_log_;
    EXPECT_TRUE(has(their_log_, their_protocol)) << their_log_;
    // The handshake each side saw: ifcico took our hello (or our EMSI packet) and names
    // our system and operator from it.
    const std::string kind = k.yoohoo ? "WaZOO" : "EMSI";
    EXPECT_TRUE(has(their_log_, std::string("start ") + (k.we_call ? "inbound " : "outbound ") + kind + " session"))
        << their_log_;
    EXPECT_TRUE(has(their_log_, "remote   system: Sorvath Test")) << their_log_;
    EXPECT_TRUE(has(their_log_, "remote operator: Our Sysop")) << their_log_;
    EXPECT_TRUE(has(ours_log_, k.yoohoo ? "SORV WaZOO Session" : "SORV EMSI")) << ours_log_;
  }

  test::TempDir dir_;
  std::string tool_, ours_log_, their_log_;
  std::string our_packet_, their_packet_, our_file_, their_file_;
};

TEST_F(IfcicoMail, EmsiZedZapWeCall) { check({true, false, Protocol::kZedZap, true}, "Session method: ZedZap", "zmodem"); }
TEST_F(IfcicoMail, EmsiZedZapTheyCall) { check({false, false, Protocol::kZedZap, true}, "Session method: ZedZap", "zmodem"); }
// Plain Zmodem (ZMO) is what our side calls ZedZip.
TEST_F(IfcicoMail, EmsiZmodemWeCall) { check({true, false, Protocol::kZmodem, true}, "Session method: ZedZip", "zmodem"); }
TEST_F(IfcicoMail, EmsiZmodemTheyCall) { check({false, false, Protocol::kZmodem, true}, "Session method: ZedZip", "zmodem"); }
TEST_F(IfcicoMail, EmsiHydraWeCall) { check({true, false, Protocol::kHydra, true}, "Hydra", "Hydra send"); }
TEST_F(IfcicoMail, EmsiHydraTheyCall) { check({false, false, Protocol::kHydra, true}, "Hydra", "Hydra send"); }
// No requests in YooHoo sessions: a WaZOO request on a call it answers makes ifcico crash.
// ifcico's request answered through our response template, and through a request processor.
TEST_F(IfcicoMail, EmsiHydraRequestAnsweredWithTheTemplate) {
  Case k{false, false, Protocol::kHydra, true};
  k.answer = Case::Answer::template_file;
  check(k, "Hydra", "Hydra send");
  const auto rsp = received(dir_ / "ifcico/inb", "03e70002.rsp");
  ASSERT_EQ(rsp.size(), 1u) << their_log_;
  EXPECT_EQ(read_path(rsp[0]), "Sent you asked.txt from Sorvath Test.\r\n");
}
TEST_F(IfcicoMail, EmsiZedZapRequestAnsweredByTheProcessor) {
  Case k{false, false, Protocol::kZedZap, true};
  k.answer = Case::Answer::srif;
  check(k, "Session method: ZedZap", "zmodem");
  EXPECT_EQ(dir_.read("ours/erp.runs"), "run\n");
  EXPECT_TRUE(has(ours_log_, "Invoking SRIF ERP: ")) << ours_log_;
}
TEST_F(IfcicoMail, YooHooZedZapWeCall) { check({true, true, Protocol::kZedZap, false}, "Session method: ZedZap", "zmodem"); }
TEST_F(IfcicoMail, YooHooZedZapTheyCall) { check({false, true, Protocol::kZedZap, false}, "Session method: ZedZap", "zmodem"); }
TEST_F(IfcicoMail, YooHooHydraWeCall) { check({true, true, Protocol::kHydra, false}, "Hydra", "Hydra send"); }
TEST_F(IfcicoMail, YooHooHydraTheyCall) { check({false, true, Protocol::kHydra, false}, "Hydra", "Hydra send"); }

}  // namespace
}  // namespace sv
