// FTS-0001 sessions against ifcico over loopback TCP, both ways, when neither side
// offers EMSI or YooHoo: a mail packet and an attached file each way (compared byte for
// byte), a Bark request answered from each side's files, with and without a session
// password, and a packet under a wrong password kept apart. Our end is the session_end
// tool. ifcico takes an inbound FTS-0001 session only from a caller with a password, and
// misreads header sizes with a byte of 80h or more: every size here has none.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>

#include <algorithm>
#include <filesystem>
#include <string>

#include "session/packet_header.h"
#include "tests/interop/ifcico_peer.h"
#include "tests/support/loopback_port.h"
#include "tests/support/test_context.h"

namespace sv {
namespace {

namespace fs = std::filesystem;
using test::sh_quote;

bool has(const std::string& text, const std::string& what) { return text.find(what) != std::string::npos; }

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

std::string random_bytes(std::size_t n, unsigned seed) {
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>((seed = seed * 1103515245u + 12345u) >> 16);
  return s;
}

// A packet from node `from` to node `to` of 2:999 whose size is `size` bytes, with the
// session password its writer holds for the destination.
std::string packet(int from, int to, std::size_t size, unsigned seed, const char* password) {
  PacketHeader h;
  h.orig_node = static_cast<std::uint16_t>(from);
  h.dest_node = static_cast<std::uint16_t>(to);
  h.orig_net = h.dest_net = 999;
  h.orig_zone = h.dest_zone = 2;
  h.set_date(2001, 0, 2, 3, 4, 5);
  if (password) h.set_password(password);
  const auto raw = h.encode();
  std::string body = random_bytes(size - raw.size() - 2, seed);
  for (char& c : body)
    if (c == '\0') c = 'x';
  return std::string(raw.begin(), raw.end()) + body + std::string(2, '\0');
}

struct Case {
  bool we_call;
  const char* ours;    // our password for ifcico (null: none)
  const char* theirs;  // ifcico's password for us
};

class IfcicoFts0001 : public ::testing::Test {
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

  // Sizes and times of what the SEAlink headers carry, with no byte of 80h or more.
  void write_sent(const std::string& name, const std::string& bytes) {
    dir_.write(name, bytes);
    const utimbuf t{0x5F7F7F7F, 0x5F7F7F7F};
    ::utime((dir_ / name).c_str(), &t);
  }

  void run(const Case& k) {
    const std::string ours_addr = k.we_call ? "2:999/1" : "2:999/2";
    const std::string their_addr = k.we_call ? "2:999/2" : "2:999/1";
    const int ours_node = k.we_call ? 1 : 2, their_node = k.we_call ? 2 : 1;
    const std::string their_hex = k.we_call ? "03e70002" : "03e70001";
    const std::string ours_hex = k.we_call ? "03e70001" : "03e70002";
    const std::string home = dir_ / "ifcico";
    const std::string ours = dir_ / "ours";
    std::string config = "logfile " + home + "/log/iflog\ndebugfile " + home + "/log/ifdebug\naddress " + their_addr +
                         "@fidonet\ninbound " + home + "/inb\noutbound " + home + "/outb\npublic " + home +
                         "/pub\nnodelist " + (dir_ / "nl/nodelist") + "\nsequencer " + home +
                         "/seq\noptions NoTcp NoEMSI NoWaZOO\nName Peer_F\nLocation Loopback\nSysOp Test Sysop\n"
                         "Phone -Unpublished-\nSpeed 33600\nFlags XA,V34,CM\n";
    if (k.theirs) config += "password " + ours_addr + " " + k.theirs + "\n";
    dir_.write("ifcico/config", config);
    std::system((std::string(test::kIfindex) + " -I " + sh_quote(home + "/config") + " >/dev/null 2>&1").c_str());

    our_packet_ = packet(ours_node, their_node, 0x0B7F, 1, nullptr);
    their_packet_ = packet(their_node, ours_node, 0x097F, 2, k.theirs);
    our_file_ = random_bytes(98175, 3);  // 017F7Fh
    their_file_ = random_bytes(0x7F7F, 4);
    write_sent("ours/out/" + their_hex + ".out", our_packet_);
    write_sent("ours/files/oatt.bin", our_file_);
    dir_.write("ours/out/" + their_hex + ".flo", ours + "/files/oatt.bin\n");
    dir_.write("ifcico/outb/" + ours_hex + ".out", their_packet_);
    dir_.write("ifcico/files/tatt.bin", their_file_);
    dir_.write("ifcico/outb/" + ours_hex + ".flo", home + "/files/tatt.bin\n");
    write_sent("ours/public/asked.txt", "asked of us");
    dir_.write("ours/okfile.lst", ours + "/public/*.*\n");
    dir_.write("ifcico/pub/served.txt", "served by ifcico");
    // ifcico makes its request only on the calls it places, and serves requests only on
    // the calls it answers (it refuses ours with CAN when it called).
    if (!k.we_call) dir_.write("ifcico/outb/" + ours_hex + ".req", "asked.txt\r\n");
    dir_.write("ours/out/" + their_hex + ".req", "served.txt\r\n");

    std::string args = " --no-emsi --no-wazoo --hold " + sh_quote(ours + "/out") + " --inbound " +
                       sh_quote(ours + "/in") + " --okfile " + sh_quote(ours + "/okfile.lst") + " --serve-requests";
    if (k.ours) args += " --listed " + their_addr + "=" + k.ours;
    const std::string cmd = "exec timeout 80 " + sh_quote(tool_) + " --lang " +
                            sh_quote(std::string(SV_SOURCE_DIR) + "/svutil/lang/english.txt") + " --log " +
                            sh_quote(dir_ / "ours.log") + " --address " + ours_addr + " " +
                            (k.we_call ? "--call " + their_addr : std::string("--answer")) + args;
    dir_.write("ours.sh", "#!/bin/sh\n" + cmd + " 2>" + sh_quote(dir_ / "ours.err") + "\n");
    ::chmod((dir_ / "ours.sh").c_str(), 0755);

    const int port = test::unused_loopback_port();
    const std::string listen = "socat TCP-LISTEN:" + std::to_string(port) + ",bind=127.0.0.1,reuseaddr EXEC:";
    const std::string ifcico = "timeout 80 " + std::string(test::kIfcico) + " -I " + home + "/config -x jk";
    std::string script;
    if (k.we_call)
      script = listen + sh_quote(ifcico) + ",nofork 2>/dev/null & SP=$!; " + test::wait_listening(port) +
               "timeout 85 socat TCP:127.0.0.1:" + std::to_string(port) + " EXEC:" + sh_quote(dir_ / "ours.sh") +
               " 2>/dev/null; wait $SP";
    else
      script = listen + sh_quote(dir_ / "ours.sh") + ",nofork 2>/dev/null & SP=$!; " + test::wait_listening(port) +
               ifcico + " -a 127.0.0.1:" + std::to_string(port) + " f2.n999.z2 >/dev/null 2>&1; wait $SP";
    std::system(("/bin/sh -c " + sh_quote(script)).c_str());
    ours_log_ = dir_.read("ours.log");
    their_log_ = dir_.read("ifcico/log/iflog");
  }

  // Every regular file under a directory whose name is that (without regard to case) or,
  // for an extension given as ".pkt", ends so.
  std::vector<std::string> found(const std::string& root, const std::string& name) const {
    std::vector<std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(root)) {
      if (!e.is_regular_file()) continue;
      const std::string n = lower(e.path().filename());
      const bool match = name[0] == '.' ? n.size() > name.size() && n.substr(n.size() - name.size()) == name : n == name;
      if (match) out.push_back(dir_.read(e.path().string().substr(dir_.path().size() + 1)));
    }
    return out;
  }

  void expect_one(const std::string& root, const std::string& name, const std::string& bytes) {
    const auto f = found(root, name);
    EXPECT_EQ(f.size(), 1u) << name << " under " << root;
    EXPECT_TRUE(f.size() == 1 && f[0] == bytes) << name;
  }

  // The packet's bytes after the header (the header is re-addressed on the way).
  static std::string body(const std::string& p) { return p.size() > PacketHeader::kSize ? p.substr(PacketHeader::kSize) : ""; }

  void expect_everything_arrived(bool we_called) {
    SCOPED_TRACE("ours:\n" + ours_log_ + "\nifcico:\n" + their_log_);
    const std::string ours_in = dir_ / "ours/in", their_in = dir_ / "ifcico/inb";
    expect_one(their_in, "oatt.bin", our_file_);
    expect_one(ours_in, "tatt.bin", their_file_);
    if (we_called) {
      expect_one(ours_in, "served.txt", "served by ifcico");
    } else {
      expect_one(their_in, "asked.txt", "asked of us");
      // Refused, our request stays for the next call.
      EXPECT_TRUE(fs::exists(dir_ / "ours/out/03e70001.req"));
      fs::remove(dir_ / "ours/out/03e70001.req");
    }
    int ours_at_them = 0, theirs_at_us = 0;
    for (const auto& p : found(their_in, ".pkt")) ours_at_them += body(p) == body(our_packet_);
    for (const auto& p : found(ours_in, ".pkt")) theirs_at_us += body(p) == body(their_packet_);
    EXPECT_EQ(ours_at_them, 1);
    EXPECT_EQ(theirs_at_us, 1);
    for (const auto& e : fs::directory_iterator(dir_ / "ours/out")) ADD_FAILURE() << "left: " << e.path();
    EXPECT_TRUE(has(ours_log_, "End of FTS-0001 compatible session."));
  }

  test::TempDir dir_;
  std::string tool_, ours_log_, their_log_;
  std::string our_packet_, their_packet_, our_file_, their_file_;
};

TEST_F(IfcicoFts0001, WeCallWithThePassword) {
  run({true, "SECRET", "SECRET"});
  expect_everything_arrived(true);
  EXPECT_TRUE(has(ours_log_, "Sending mail using FTS-0001 compatible fallback.")) << ours_log_;
  EXPECT_FALSE(has(ours_log_, "SECRET"));
}

TEST_F(IfcicoFts0001, TheyCallWithThePassword) {
  run({false, "secret", "SECRET"});
  expect_everything_arrived(false);
  EXPECT_TRUE(has(ours_log_, "Receiving mail using FTS-0001 compatible fallback.")) << ours_log_;
  EXPECT_TRUE(has(ours_log_, "Password-protected session.")) << ours_log_;
  EXPECT_TRUE(has(ours_log_, "Giving mail to 2:999/1.")) << ours_log_;
}

TEST_F(IfcicoFts0001, TheyCallWithoutAPassword) {
  run({false, nullptr, nullptr});
  expect_everything_arrived(false);
  EXPECT_FALSE(has(ours_log_, "Password-protected session.")) << ours_log_;
}

// ifcico presents another password than the one we hold for it: its packet is kept
// apart under *.Bad and it is given nothing.
TEST_F(IfcicoFts0001, TheyCallWithTheWrongPassword) {
  run({false, "SECRET", "OTHERPW"});
  SCOPED_TRACE("ours:\n" + ours_log_ + "\nifcico:\n" + their_log_);
  EXPECT_TRUE(has(ours_log_, "Password error for 2:999/1")) << ours_log_;
  EXPECT_TRUE(found(dir_ / "ours/in", ".pkt").empty());
  const auto bad = found(dir_ / "ours/in", ".bad");
  ASSERT_EQ(bad.size(), 1u);
  EXPECT_EQ(body(bad[0]), body(their_packet_));
  EXPECT_TRUE(found(dir_ / "ifcico/inb", ".pkt").empty());
  EXPECT_TRUE(fs::exists(dir_ / "ours/out/03e70001.out"));
  EXPECT_FALSE(has(ours_log_, "SECRET"));
  EXPECT_FALSE(has(ours_log_, "OTHERPW"));
}

}  // namespace
}  // namespace sv
