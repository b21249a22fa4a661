// A dial script run by the real mailer: node 2:999/8 is listed with a script number, the
// script logs into a gateway (a modem of the tests' own on a pseudo-terminal) with xmit and
// waits for its prompts, and the call goes on into a mail session with our other mailer,
// which answers behind the gateway on its TCP line. The gateway's password never shows
// on the caller's screen or in its log.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "tests/interop/sv_process.h"
#include "tests/support/loopback_port.h"
#include "tests/support/test_context.h"

namespace sv {
namespace {

using test::sh_quote;

const std::string kPassword = "G8tew4yS3cret";

// A system of net 999 with both nodes listed, node 8 behind the gateway's script.
void make_node(const test::TempDir& d, int node, const std::string& extra) {
  for (const char* sub : {"Inbound", "Outbound", "Flags", "Nodelist", "Scripts"}) d.mkdir(sub);
  d.write("SORVATH.Cfg", "System Test System " + std::to_string(node) + "\nSysop Test Sysop\nAddress 2:999/" +
                             std::to_string(node) +
                             "\nHold Outbound\nNetFile Inbound\nFlags Flags\nNodeList Nodelist\n"
                             "StatusLog SORVATH.LOG\nLogLevel 6\nInit ATZ|\nReadHoldTime 60\n" + extra);
  d.write("SORVATH.Evt", "Event All 00:00 24:00 A=5\n");
  d.write("Nodelist/net.txt",
          "Zone,2,Zone_Two,Here,Sysop,-Unpublished-,9600,CM\nHost,999,Net,Here,Sysop,-Unpublished-,9600,CM\n"
          ",8,Other_System,Here,Other_Sysop,\"gate\"0161-555,9600,CM,XA\n"
          ",9,Test_System,Here,Test_Sysop,-Unpublished-,9600,CM,XA\n");
  ASSERT_EQ(test::run_shell(std::string(SV_BINARY_DIR) + "/make_nodelist_v6 " + sh_quote(d / "Nodelist/net.txt") +
                            " " + sh_quote(d / "Nodelist") + " >/dev/null 2>&1"),
            0);
}

TEST(DialScriptInterop, AScriptLogsIntoAGatewayAndTheCallGoesOnIntoASession) {
  test::TempDir caller, answerer;
  const int port = test::unused_loopback_port();
  // The caller calls from its schedule: a line whose carrier is always there (a
  // pseudo-terminal has none) would make a call from the command line skip the dial.
  make_node(caller, 9, "UnAttended\nScriptPath Scripts\nForcExit 42\n");
  make_node(answerer, 8, "UnAttended\nAnswer ATA|\nForcExit 42\n");
  caller.write("Scripts/gate",
               "; the gateway asks for Enter, then a login and the password\n"
               "timer 90\n"
               "xmit ATDT\n"
               "dial\n"
               "pattern 0 login:\n"
               "pattern 1 denied\n"
               "xmit |\n"
               "wait 15\n"
               "if 1 refused\n"
               "xmit 2:999/9|\n"
               "pattern 0 Password:\n"
               "wait 15\n"
               "xmit " + kPassword + "|\n"
               "pattern 0 Connecting\n"
               "wait 15\n"
               "if 1 refused\n"
               "session\n"
               ":refused\n"
               "goto nowhere\n");
  caller.write("Outbound/03e70008.CUT", "a packet for node 8");

  test::SvProcess b(answerer.path(), {"SORVATH_PORT1=tcp:listen=127.0.0.1:" + std::to_string(port)});
  ASSERT_TRUE(test::within_seconds(20, [&] { return b.log().find("Waiting.") != std::string::npos; })) << b.log();

  const std::string link = caller / "line";
  const pid_t gateway = test::start_shell("exec timeout 100 " + sh_quote(std::string(SV_BINARY_DIR) + "/gateway_modem") +
                                          " " + sh_quote(link) + " " + sh_quote(caller / "gateway.log") + " " +
                                          sh_quote(kPassword) + " " + std::to_string(port) + " 90");
  ASSERT_TRUE(test::within_seconds(10, [&] { return ::access(link.c_str(), F_OK) == 0; }));

  test::SvProcess a(caller.path(), {"SORVATH_PORT1=" + link + ",carrier=always"});
  test::within_seconds(90, [&] { return a.log().find("End of WaZOO/EMSI Session.") != std::string::npos; });
  caller.write("Flags/FORCEXIT.1", "");
  EXPECT_EQ(a.wait_exit(20), 42);
  const std::string log = a.log(), screen = a.screen(), gate = caller.read("gateway.log");
  EXPECT_NE(log.find("Dialing 0161-555 with script 'gate'."), std::string::npos) << log;
  EXPECT_NE(gate.find("login 2:999/9"), std::string::npos) << gate;
  EXPECT_NE(gate.find("password right"), std::string::npos) << gate << log;
  EXPECT_NE(log.find("End of WaZOO/EMSI Session."), std::string::npos) << log << screen << gate;
  EXPECT_TRUE(test::within_seconds(10, [&] {
    for (const auto& e : std::filesystem::directory_iterator(answerer / "Inbound"))
      if (e.path().extension() == ".pkt" && test::file_text(e.path()) == "a packet for node 8") return true;
    return false;
  })) << b.log();
  // The script ran on the screen, its login line masked.
  EXPECT_NE(screen.find("Script Line 003: xmit ********"), std::string::npos) << screen;
  EXPECT_NE(screen.find("Script Line 013: xmit ********"), std::string::npos) << screen;
  for (const std::string& text : {log, screen, b.log(), b.screen()}) EXPECT_EQ(text.find(kPassword), std::string::npos);

  test::wait_status(gateway);
  answerer.write("Flags/FORCEXIT.1", "");
  EXPECT_EQ(b.wait_exit(20), 42);
}

}  // namespace
}  // namespace sv
