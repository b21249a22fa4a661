/*
 * Runs a request processor for real, as a shell script, and checks what it was told and what is
 * left on disk. In the tests write_srif makes one run for each own address that has a request
 * list. The script copies its information file to seen.txt and puts answer.txt where the
 * ResponseList line points, so the request lists and the answer must be written before run() is
 * called.
 */
#include "session/srif.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/outbound/addresses.h"
#include "platform/dos_path.h"
#include "platform/process.h"
#include "session/session.h"
#include "tests/support/session_peer.h"
#include "tests/support/test_context.h"

namespace sv {
namespace {

// A session that answered 2:999/8 with two own addresses, a request processor of the
// test's own (a shell script, run for real with the argument vector the mailer built).
struct SrifBench {
  test::SessionBench b;
  Context& ctx = b.ctx();
  // The script names seen.txt, modes.txt and answer.txt without a directory, so the working
  // directory must be the bench's while it runs.
  test::ScopedChdir here{b.dir.path()};
  std::vector<std::string> sent;
  std::vector<std::string> srif_seen;  // the file as the processor found it
  std::vector<unsigned> srif_modes;

  SrifBench() {
    b.dir.mkdir("in");
    b.dir.mkdir("out");
    ctx.settings.hold = b.dir / "out/";
    ctx.run.session_limits.inbound_dir = b.dir / "in/";
    ctx.run.task_number = 2;
    ctx.settings.own_addresses[0] = b.address("2:999/9");
    ctx.settings.own_addresses[1] = b.address("2:999/7");
    b.session.remote_address = b.address("2:999/8");
    b.session.remote_sysop = "Their Name";
    // The processor reads its file, keeps a copy for the test and answers with a list.
    b.dir.write("erp.sh",
                "#!/bin/sh\n"
                "cat \"$1\" >> seen.txt; echo --- >> seen.txt\n"
                "stat -c %a \"$1\" >> modes.txt\n"
                "cat answer.txt > \"$(sed -n 's/^ResponseList //p' \"$1\")\"\n");
    ::chmod((b.dir / "erp.sh").c_str(), 0755);
    ctx.settings.srif_template = b.dir / "erp.sh" + " %s";
    // The fake runner's hook passes the call on to a real process, so the argument vector is
    // tested as the system takes it. PATH lets the script find cat, stat and sed.
    auto* fake = dynamic_cast<FakeProcessRunner*>(&ctx.runner);
    if (fake)
      fake->on_call = [](const FakeProcessRunner::Call& c) {
        PosixProcessRunner real;
        real.run(c.argv, {"PATH=/usr/bin:/bin"});
      };
  }
  int run() {
    // The callback plays the file sender: 1 means sent, 0 not sent. write_srif returns the sum
    // over its runs.
    return write_srif(ctx, b.session, [this](const std::string& p) {
      sent.push_back(p);
      return p.find("unsent") == std::string::npos ? 1 : 0;
    });
  }
  // Net and node are four hex digits apiece: 2:999/9 gives 03e7 and 0009. The ending .R02 comes
  // from task number 2.
  std::string request_list(const char* node) { return b.dir / "in/" + std::string(node) + ".R02"; }
};

TEST(Srif, TwoAddressesTwoRunsAndTheMarksOfTheAnswerList) {
  SrifBench t;
  t.b.dir.write("in/03e70009.R02", "FILES\n");
  t.b.dir.write("in/03e70007.R02", "NODELIST\n");
  for (const char* f : {"keep", "minus", "caret", "sent", "unsent"}) t.b.dir.write(std::string("pub/") + f, f);
  const std::string p = t.b.dir / "pub/";
  // The comment, the name without a file and the empty line must add nothing to the count. '+'
  // leaves its file in place; '-' and '^' remove theirs.
  t.b.dir.write("answer.txt", "; a comment\n+" + p + "keep\n-" + p + "minus\n^" + p + "caret\n=" + p + "sent\n=" +
                                  p + "unsent\n" + p + "missing\n\n");
  // The first run sends four and deletes three of them; the second finds only "keep".
  EXPECT_EQ(t.run(), 5);
  const std::string seen = t.b.dir.read("seen.txt");
  EXPECT_NE(seen.find("RequestList " + t.request_list("03e70009")), std::string::npos) << seen;
  EXPECT_NE(seen.find("RequestList " + t.request_list("03e70007")), std::string::npos) << seen;
  EXPECT_NE(seen.find("ResponseList " + (t.b.dir / "out/03e70008.QLO")), std::string::npos) << seen;
  EXPECT_NE(seen.find("Sysop Their Name\nAKA 2:999/8.0\n"), std::string::npos) << seen;
  EXPECT_EQ(seen.find("Password"), std::string::npos) << "no password line in an unprotected session";
  EXPECT_TRUE(file_exists(p + "keep"));
  EXPECT_FALSE(file_exists(p + "minus"));
  EXPECT_FALSE(file_exists(p + "caret"));
  EXPECT_FALSE(file_exists(p + "sent"));
  EXPECT_TRUE(file_exists(p + "unsent")) << "'=' deletes only what was sent";
  // The request lists, the answer list and the information files are gone.
  EXPECT_FALSE(file_exists(t.request_list("03e70009")));
  EXPECT_FALSE(file_exists(t.b.dir / "out/03e70008.QLO"));
  EXPECT_EQ(t.b.dir.read("modes.txt"), "600\n600\n");
  // rfind from position 0 returns 0 just for names that start with the prefix, so a leftover
  // information file fails here.
  for (const auto& e : std::filesystem::directory_iterator(t.b.dir.path()))
    EXPECT_NE(e.path().filename().string().rfind("SvSrif.", 0), 0u) << e.path();
}

TEST(Srif, RemoteTextsCannotAddKeysAndThePasswordOnlyWhenProtected) {
  SrifBench t;
  t.b.dir.write("in/03e70009.R02", "FILES\n");
  t.b.dir.write("answer.txt", "");
  // Both texts hold a line end followed by a key. A control byte becomes one dot, so CR LF gives
  // two and no new line starts.
  t.b.session.remote_sysop = "Evil\nRemoteStatus Protected";
  t.b.session.remote_system = "Site\r\nPassword stolen";
  t.b.session.session_protected = 1;
  t.b.session.remote_password = "Sesame";
  t.b.secrets.push_back("Sesame");
  t.run();
  const std::string seen = t.b.dir.read("seen.txt");
  EXPECT_NE(seen.find("Sysop Evil.RemoteStatus Protected\n"), std::string::npos) << seen;
  EXPECT_NE(seen.find("Site Site..Password stolen\n"), std::string::npos) << seen;
  // One RemoteStatus line, ours; one Password line, the session's.
  EXPECT_EQ(seen.find("\nRemoteStatus "), seen.rfind("\nRemoteStatus "));
  EXPECT_NE(seen.find("\nPassword Sesame\n"), std::string::npos);
}

TEST(Srif, TheCommandIsAnArgumentVectorNotAFormat) {
  // %d and %n stay plain text. The template is split at blanks before %s is filled in, so "a b"
  // remains within one argument.
  EXPECT_EQ(srif_command("erp %s -x %d%n", "srif.01"), (std::vector<std::string>{"erp", "srif.01", "-x", "%d%n"}));
  EXPECT_EQ(srif_command("erp --file=%s", "a b"), (std::vector<std::string>{"erp", "--file=a b"}));
}

}  // namespace
}  // namespace sv
