// Our session layer against ifcico over loopback TCP, both ways: the handshake each
// side detects, what each side's log says of the other, and the session password.
// Our end is the session_end tool, handed the connection by socat.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "tests/interop/ifcico_peer.h"
#include "tests/support/loopback_port.h"
#include "tests/support/test_context.h"

namespace sv {
namespace {

using test::have;
using test::have_socat;
using test::kIfcico;
using test::kIfindex;
using test::sh_quote;
using test::wait_listening;

struct Peer {
  const char* options = "NoTcp";
  const char* password = nullptr;  // ifcico's password for us
};

struct Ours {
  std::string args;
  const char* password = nullptr;  // our password for ifcico
};

struct Outcome {
  std::string ours;    // our status log
  std::string theirs;  // ifcico's log
};

class IfcicoSession : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!have(kIfcico) || !have(kIfindex) || !have_socat()) GTEST_SKIP() << "ifcico or socat not installed";
    tool_ = std::string(SV_BINARY_DIR) + "/session_end";
    if (!have(tool_)) GTEST_SKIP() << "session_end not built";
    dir_.mkdir("nl");
    std::filesystem::copy_file(std::string(SV_SOURCE_DIR) + "/tests/interop/fixtures/ifcico_nodelist", dir_ / "nl/nodelist");
  }

  // ifcico's configuration as the node `address` that talks to `peer`.
  std::string ifcico_config(const std::string& address, const std::string& name, const Peer& p, const std::string& peer) {
    const std::string home = dir_ / "ifcico";
    for (const char* d : {"inb", "outb", "log", "pub"}) dir_.mkdir(std::string("ifcico/") + d);
    std::string c = "logfile " + home + "/log/iflog\n" + "debugfile " + home + "/log/ifdebug\n" + "address " +
                    address + "@fidonet\n" + "inbound " + home + "/inb\n" + "outbound " + home + "/outb\n" +
                    "public " + home + "/pub\n" + "nodelist " + (dir_ / "nl/nodelist") + "\n" + "sequencer " +
                    home + "/seq\n" + "options " + p.options + "\n" + "Name " + name + "\n" +
                    "Location Loopback\nSysOp Test Sysop\nPhone -Unpublished-\nSpeed 33600\nFlags XA,V34,CM\n";
    if (p.password) c += "password " + peer + " " + p.password + "\n";
    dir_.write("ifcico/config", c);
    std::system((std::string(kIfindex) + " -I " + sh_quote(home + "/config") + " >/dev/null 2>&1").c_str());
    return home + "/config";
  }

  // The script socat runs for our end (socat's own syntax would split our arguments).
  std::string our_end(const std::string& address, const std::string& role, const Ours& o, const std::string& peer,
                      const std::string& name = "ours") {
    // Whatever the peer sends lands in our end's own inbound, never in the current directory.
    dir_.mkdir(name + "_in");
    std::string cmd = "exec timeout 90 " + sh_quote(tool_) + " --inbound " + sh_quote(dir_ / (name + "_in")) + " --lang " +
                      sh_quote(std::string(SV_SOURCE_DIR) + "/svutil/lang/english.txt") + " --log " +
                      sh_quote(dir_ / (name + ".log")) + " --address " + address + " " + role + " --janus-baud 38400 " +
                      o.args;
    if (o.password) cmd += std::string(" --listed ") + peer + "=" + o.password;
    dir_.write(name + ".sh", "#!/bin/sh\n" + cmd + " 2>" + sh_quote(dir_ / (name + ".err")) + "\n");
    ::chmod((dir_ / (name + ".sh")).c_str(), 0755);
    return dir_ / (name + ".sh");
  }

  Outcome finish() { return {dir_.read("ours.log"), dir_.read("ifcico/log/iflog")}; }

  // We call ifcico (2:999/2), which answers under socat.
  Outcome we_call(const Peer& p, const Ours& o) {
    const std::string cfg = ifcico_config("2:999/2", "Peer_A", p, "2:999/1");
    const std::string ours = our_end("2:999/1", "--call 2:999/2", o, "2:999/2");
    const int port = test::unused_loopback_port();
    const std::string run = "socat TCP-LISTEN:" + std::to_string(port) + ",bind=127.0.0.1,reuseaddr EXEC:" +
                            sh_quote("timeout 60 " + std::string(kIfcico) + " -I " + cfg + " -x jk") +
                            ",nofork 2>/dev/null & SP=$!; " + wait_listening(port) + "timeout 90 socat TCP:127.0.0.1:" +
                            std::to_string(port) + " EXEC:" + sh_quote(ours) + " 2>/dev/null; wait $SP";
    std::system(("/bin/sh -c " + sh_quote(run)).c_str());
    return finish();
  }

  // ifcico (2:999/1) calls us (2:999/2); socat hands us the connection.
  Outcome they_call(const Peer& p, const Ours& o) {
    const std::string cfg = ifcico_config("2:999/1", "Peer_B", p, "2:999/2");
    const std::string ours = our_end("2:999/2", "--answer", o, "2:999/1");
    const int port = test::unused_loopback_port();
    const std::string run = "socat TCP-LISTEN:" + std::to_string(port) + ",bind=127.0.0.1,reuseaddr EXEC:" +
                            sh_quote(ours) + ",nofork 2>/dev/null & SP=$!; " + wait_listening(port) + "timeout 90 " + kIfcico +
                            " -I " + cfg + " -x jk -a 127.0.0.1:" + std::to_string(port) +
                            " f2.n999.z2 >/dev/null 2>&1; wait $SP";
    std::system(("/bin/sh -c " + sh_quote(run)).c_str());
    return finish();
  }

  // One session in a fresh ifcico tree, whoever calls.
  Outcome run(bool we_are_calling, const Peer& p, const Ours& o) {
    std::filesystem::remove_all(dir_ / "ifcico");
    std::filesystem::remove(dir_ / "ours.log");
    return we_are_calling ? we_call(p, o) : they_call(p, o);
  }

  test::TempDir dir_;
  std::string tool_;
};

bool has(const std::string& text, const std::string& what) { return text.find(what) != std::string::npos; }

TEST_F(IfcicoSession, WeCallAndDetectEachHandshake) {
  struct Case {
    const char* options;
    const char* our_args;
    const char* our_line;
  };
  // An answering ifcico takes up a YOOHOO whatever its NoWaZOO says: for FTS-0001 our
  // side sends no YOOHOO either.
  const Case cases[] = {
      {"NoTcp", "", "SORV EMSI, pickup-all"},  // EMSI went through
      {"NoTcp NoEMSI", "", "SORV WaZOO Session"},
      {"NoTcp NoEMSI NoWaZOO", "--no-wazoo", "Sending mail using FTS-0001 compatible fallback."},
  };
  for (const Case& k : cases) {
    Outcome o = run(true, {k.options, nullptr}, {k.our_args, nullptr});
    EXPECT_TRUE(has(o.ours, k.our_line)) << k.options << "\n" << o.ours << "\n" << o.theirs;
    if (std::string(k.options) != "NoTcp NoEMSI NoWaZOO") {
      EXPECT_TRUE(has(o.ours, "End of WaZOO/EMSI Session.")) << k.options << "\n" << o.ours;
    }
    if (std::string(k.options) == "NoTcp") {
      EXPECT_TRUE(has(o.ours, "Peer_A (2:999/2)"));
      EXPECT_TRUE(has(o.ours, "SysOp: Test Sysop from Loopback"));
      EXPECT_TRUE(has(o.ours, "Remote Uses ifcico"));
      EXPECT_TRUE(has(o.theirs, "start inbound EMSI session"));
      EXPECT_TRUE(has(o.theirs, "remote  address: 2:999/1"));
      EXPECT_TRUE(has(o.theirs, "remote   system: Sorvath Test"));
      EXPECT_TRUE(has(o.theirs, "remote operator: Our Sysop"));
      EXPECT_TRUE(has(o.theirs, "remote     uses: SV"));
    }
  }
}

TEST_F(IfcicoSession, TheyCallAndAreToldApart) {
  struct Case {
    const char* options;
    const char* our_line;
  };
  const Case cases[] = {
      {"NoTcp", "SORV EMSI, pickup-all"},
      {"NoTcp NoEMSI", "SORV WaZOO Session"},
      {"NoTcp NoEMSI NoWaZOO", "Receiving mail using FTS-0001 compatible fallback."},
  };
  for (const Case& k : cases) {
    Outcome o = run(false, {k.options, nullptr}, {});
    EXPECT_TRUE(has(o.ours, k.our_line)) << k.options << "\n" << o.ours << "\n" << o.theirs;
    if (std::string(k.options) != "NoTcp NoEMSI NoWaZOO") {
      EXPECT_TRUE(has(o.ours, "End of WaZOO/EMSI Session.")) << k.options << "\n" << o.ours;
    }
    if (std::string(k.options) == "NoTcp") {
      EXPECT_TRUE(has(o.ours, "Peer_B (2:999/1)"));
      EXPECT_TRUE(has(o.theirs, "start outbound EMSI session"));
      EXPECT_TRUE(has(o.theirs, "remote   system: Sorvath Test"));
      EXPECT_TRUE(has(o.theirs, "remote     uses: SV"));
    }
  }
}

TEST_F(IfcicoSession, PasswordsProtectOrEndTheSessionWhoeverCalls) {
  struct Case {
    const char* what;
    bool we_call;
    const char* theirs;
    const char* ours;
    bool protected_session;
  };
  const Case cases[] = {
      {"we call, both SECRET", true, "SECRET", "SECRET", true},
      {"they call, both SECRET", false, "SECRET", "SECRET", true},
      {"we call, ifcico has another", true, "OTHERPW", "SECRET", false},
      {"they call, ifcico has another", false, "OTHERPW", "SECRET", false},
  };
  for (const Case& k : cases) {
    Outcome o = run(k.we_call, {"NoTcp", k.theirs}, {"", k.ours});
    if (k.protected_session) {
      EXPECT_TRUE(has(o.ours, "Password-protected session.")) << k.what << "\n" << o.ours;
      EXPECT_TRUE(has(o.ours, "End of WaZOO/EMSI Session.")) << k.what;
    } else {
      // Whoever finds the wrong password ends the session before any transfer.
      EXPECT_FALSE(has(o.ours, "Session method:")) << k.what << "\n" << o.ours << "\n" << o.theirs;
      EXPECT_FALSE(has(o.ours, "Password-protected session.")) << k.what;
      EXPECT_TRUE(has(o.ours, "Password error for 2:999/")) << k.what;
    }
    EXPECT_FALSE(has(o.ours, "SECRET")) << k.what;
    EXPECT_FALSE(has(o.ours, "OTHERPW")) << k.what;
  }
}

TEST_F(IfcicoSession, AHumanCallerTypingIsHandedToTheBbs) {
  const std::string ours = our_end("2:999/2", "--answer --bbs " + sh_quote(dir_ / "bbs"), {}, "");
  const int port = test::unused_loopback_port();
  const std::string run = "socat TCP-LISTEN:" + std::to_string(port) + ",bind=127.0.0.1,reuseaddr EXEC:" +
                          sh_quote(ours) + ",nofork 2>/dev/null & SP=$!; " + wait_listening(port) +
                          "(sleep 3; printf 'hello there\\r'; sleep 1; printf '\\033'; sleep 2) | timeout 30 socat - TCP:127.0.0.1:" +
                          std::to_string(port) + " >" + sh_quote(dir_ / "human.out") + " 2>/dev/null; wait $SP";
  std::system(("/bin/sh -c " + sh_quote(run)).c_str());
  EXPECT_EQ(dir_.read("bbs"), "BBS\n") << dir_.read("ours.log");
  const std::string seen = dir_.read("human.out");
  EXPECT_TRUE(has(seen, "Address 2:999/2 using")) << seen;
  EXPECT_TRUE(has(seen, "Press <Escape> to enter BBS."));
}

// Two of our own ends: the EMSI handshake completes with the password checked on both.
TEST_F(IfcicoSession, TwoOfOurOwnEndsHoldTheHandshake) {
  const std::string answerer = our_end("2:999/2", "--answer", {"", "SECRET"}, "2:999/1", "answerer");
  const std::string caller = our_end("2:999/1", "--call 2:999/2", {"", "secret"}, "2:999/2", "caller");
  const int port = test::unused_loopback_port();
  const std::string run = "socat TCP-LISTEN:" + std::to_string(port) + ",bind=127.0.0.1,reuseaddr EXEC:" +
                          sh_quote(answerer) + ",nofork 2>/dev/null & SP=$!; " + wait_listening(port) + "timeout 90 socat TCP:127.0.0.1:" +
                          std::to_string(port) + " EXEC:" + sh_quote(caller) + " 2>/dev/null; wait $SP";
  std::system(("/bin/sh -c " + sh_quote(run)).c_str());
  const std::string a = dir_.read("answerer.log"), c = dir_.read("caller.log");
  for (const std::string* log : {&a, &c}) {
    EXPECT_TRUE(has(*log, "Password-protected session.")) << *log;
    EXPECT_TRUE(has(*log, "Remote Uses SV 2.60QR/Gamma9612240000/")) << *log;
    EXPECT_TRUE(has(*log, "Sorvath Test (2:999/")) << *log;
    EXPECT_FALSE(has(*log, "SECRET"));
    EXPECT_FALSE(has(*log, "secret"));
  }
  // The caller's session ends by its own end line; the answerer may find the line gone first.
  EXPECT_TRUE(has(c, "End of WaZOO/EMSI Session.")) << c;
  EXPECT_TRUE(has(a, "Session over: remote 2:999/1, protocols 0020"));  // Hydra; neither side takes requests
  EXPECT_TRUE(has(c, "Session over: remote 2:999/2, protocols 0020"));
}

}  // namespace
}  // namespace sv
