/*
 * Tests what a mail session sends from a node's outbound directory and how it answers requests
 * that came in. The flow list tests write a list named after the node's address, run it with a
 * callback that records each path and returns a chosen result, and then compare the paths, the
 * list and the files left on disk. The others call the session functions directly and check
 * renamed lists, the lent line and the console log. Each test works on its own session bench.
 */
#include "session/wazoo.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "core/outbound/addresses.h"
#include "platform/dos_path.h"
#include "session/session.h"
#include "tests/support/session_peer.h"

namespace sv {
namespace {

// A node's outbound directory with its flow lists, and a send callback that records.
struct Outbound {
  test::SessionBench b;
  test::TempDir dir;
  std::vector<std::string> sent;
  // Decides what the callback reports for each file. Tests replace it to act out a failed or
  // skipped send.
  std::function<int(const std::string&)> result = [](const std::string&) { return kSendDone; };
  const std::string& console() const { return b.console(); }

  Outbound() {
    dir.mkdir("out");
    b.ctx().settings.hold = dir / "out/";
    b.session.outbound_address = b.address("2:999/1");
  }
  // The full path of the node's lists without extension; a test adds .FLO, .CLO, .HLO or .REQ.
  std::string base() const { return dir / "out/" + make_outbound_name(b.session.outbound_address); }
  // Each letter admits one kind of list, as H does for .HLO. The path is recorded before the
  // result is asked for, so failed sends appear in sent too.
  int run(const std::string& flavours = "FDCH") {
    return send_flow_files(b.ctx(), b.session, flavours, [this](const std::string& p) {
      sent.push_back(p);
      return result(p);
    });
  }
};

TEST(WazooFlowFiles, MarksActionsAndTheListsEnd) {
  Outbound o;
  o.dir.write("files/keep.txt", "k");
  o.dir.write("files/trunc.txt", "t");
  o.dir.write("files/gone.txt", "g");
  o.dir.write("files/Upper.TXT", "u");
  o.dir.write("files/empty.txt", "");
  const std::string f = o.dir / "files/";
  // The mark in front of a path says what happens after sending: none keeps the file, # empties it
  // and ^ deletes it. A line with ~ is already done and, like the comment, is passed over.
  // upper.txt finds Upper.TXT although the case differs, and empty.txt and missing.txt are not
  // sent.
  o.dir.write("out/" + make_outbound_name(o.b.session.outbound_address) + ".flo",
              f + "keep.txt\n#" + f + "trunc.txt\n^" + f + "gone.txt\n~" + f + "keep.txt\n; comment\n" + f +
                  "upper.txt\n" + f + "empty.txt\n" + f + "missing.txt\n");
  EXPECT_EQ(o.run(), 1);
  EXPECT_EQ(o.sent, (std::vector<std::string>{f + "keep.txt", f + "trunc.txt", f + "gone.txt", f + "Upper.TXT"}));
  EXPECT_EQ(o.dir.read("files/keep.txt"), "k");
  EXPECT_EQ(o.dir.read("files/trunc.txt"), "");
  EXPECT_FALSE(file_exists(f + "gone.txt"));
  // Every list of the node is deleted once done, a lower-case one as well.
  EXPECT_FALSE(file_exists(o.base() + ".FLO"));
  EXPECT_NE(o.console().find("Find"), std::string::npos);
}

TEST(WazooFlowFiles, AFailedSendLeavesTheRestForTheNextSession) {
  Outbound o;
  const std::string f = o.dir / "files/";
  for (const char* n : {"a", "b", "c"}) o.dir.write(std::string("files/") + n, n);
  o.dir.write("out/" + make_outbound_name(o.b.session.outbound_address) + ".CLO",
              "^" + f + "a\n^" + f + "b\n^" + f + "c\n");
  int calls = 0;
  // The second call fails: a is sent and deleted, b is tried and stays, and c is never reached.
  o.result = [&](const std::string&) { return ++calls == 2 ? kSendFailed : kSendDone; };
  EXPECT_EQ(o.run(), 0);
  EXPECT_EQ(o.b.session.transfer_failed, 1);
  EXPECT_FALSE(file_exists(f + "a"));
  EXPECT_TRUE(file_exists(f + "b"));
  // The first line is marked in place; the next session sends only b and c.
  EXPECT_EQ(o.dir.read("out/" + make_outbound_name(o.b.session.outbound_address) + ".CLO")[0], '~');
  o.sent.clear();
  o.result = [](const std::string&) { return kSendDone; };
  EXPECT_EQ(o.run(), 1);
  EXPECT_EQ(o.sent, (std::vector<std::string>{f + "b", f + "c"}));
  EXPECT_FALSE(file_exists(o.base() + ".CLO"));
}

TEST(WazooFlowFiles, SkippedFilesAreMarkedButKept) {
  Outbound o;
  const std::string f = o.dir / "files/";
  o.dir.write("files/x", "x");
  o.dir.write("out/" + make_outbound_name(o.b.session.outbound_address) + ".FLO", "^" + f + "x\n");
  // A skipped file was not delivered, so the ^ in front of it must not delete it, though the run
  // still counts as a success.
  o.result = [](const std::string&) { return kSendSkipped; };
  EXPECT_EQ(o.run(), 1);
  EXPECT_TRUE(file_exists(f + "x"));
}

TEST(WazooFlowFiles, HoldIsNotSentOnOurCallsAndDosPathsAreMapped) {
  Outbound o;
  const std::string name = make_outbound_name(o.b.session.outbound_address);
  o.dir.write("files/held", "h");
  o.dir.write("files/dos", "d");
  o.dir.write("out/" + name + ".HLO", o.dir / "files/held\n");
  std::string dos = o.dir / "files/dos";
  // Turns the path into its DOS form; the callback must still receive it with forward slashes.
  for (char& c : dos) if (c == '/') c = '\\';
  o.dir.write("out/" + name + ".FLO", dos + "\nC:\\FIDO\\FILE.ZIP\n");
  o.b.session.session_originator = 1;
  EXPECT_EQ(o.run(), 1);
  EXPECT_EQ(o.sent, std::vector<std::string>{o.dir / "files/dos"});
  EXPECT_TRUE(file_exists(o.base() + ".HLO"));
  // A drive letter has no path here: the line is logged and its list kept.
  EXPECT_TRUE(file_exists(o.base() + ".FLO"));
  // As the answering side, the same hold list may go out.
  o.b.session.session_originator = 0;
  o.sent.clear();
  o.run("H");
  EXPECT_EQ(o.sent, std::vector<std::string>{o.dir / "files/held"});
}

TEST(WazooFlowFiles, AFileTooLargeForTheProtocolKeepsItsLineAndTheRestGoes) {
  Outbound o;
  const std::string f = o.dir / "files/";
  o.dir.write("files/small", "s");
  o.dir.write("files/huge", "");
  // The size is 4294967296 + 5. Cut to 32 bits it would read as 5 and look like a small file, so
  // the check has to be made on the full value.
  ASSERT_EQ(::truncate((f + "huge").c_str(), (off_t{1} << 32) + 5), 0);  // sparse, over 4 GiB
  const std::string list = "out/" + make_outbound_name(o.b.session.outbound_address) + ".FLO";
  o.dir.write(list, "^" + f + "huge\n^" + f + "small\n");
  EXPECT_EQ(o.run(), 1);
  EXPECT_EQ(o.sent, std::vector<std::string>{f + "small"});
  EXPECT_EQ(o.b.session.transfer_failed, 0);
  EXPECT_TRUE(file_exists(f + "huge"));
  // The list stays with its huge line unmarked; the small one is marked and gone.
  EXPECT_EQ(o.dir.read(list), "^" + f + "huge\n~" + f + "small\n");
  EXPECT_NE(o.console().find("4294967301 bytes, too large"), std::string::npos) << o.console();
}

TEST(WazooFlowFiles, AListPlantedAsALinkIsNeitherMarkedNorRemoved) {
  Outbound o;
  const std::string f = o.dir / "files/";
  o.dir.write("files/x", "x");
  o.dir.write("elsewhere", f + "x\n");
  const std::string list = o.base() + ".FLO";
  // The list is a link to a file outside the outbound. Marking a line would write into that file,
  // so the whole list is passed over and nothing is sent.
  ASSERT_EQ(::symlink((o.dir / "elsewhere").c_str(), list.c_str()), 0);
  o.run();
  EXPECT_TRUE(o.sent.empty());
  EXPECT_EQ(o.dir.read("elsewhere"), f + "x\n");
  struct stat st{};
  // lstat looks at the link itself, where stat would only show that its target exists.
  EXPECT_EQ(::lstat(list.c_str(), &st), 0);
}

TEST(WazooFlowFiles, AGarbageLineIsLoggedWithoutItsControlBytes) {
  Outbound o;
  // Holds an escape sequence that sets a terminal title and the single byte 0x9b, which also
  // starts a control sequence. The literal is split before 6n because the 6 would otherwise be
  // read as part of the hex escape.
  o.dir.write("out/" + make_outbound_name(o.b.session.outbound_address) + ".FLO",
              std::string("/no/such\x1b]0;t\x07") + "\x9b" + "6n\n");
  o.run();
  EXPECT_NE(o.console().find("/no/such"), std::string::npos) << o.console();
  EXPECT_EQ(o.console().find('\x1b'), std::string::npos);
  EXPECT_EQ(o.console().find('\x9b'), std::string::npos);
}

TEST(Wazoo, EstimateOfSendTime) {
  test::SessionBench b;
  b.ctx().run.current_rate = 2400;
  // At ten bits a byte the bare data would take 237.5 seconds, so the estimate lies a little above
  // it. The 100 bytes below need less than a second and still count as 20.
  EXPECT_EQ(estimate_send_seconds(b.ctx(), 57000), 249);
  EXPECT_EQ(estimate_send_seconds(b.ctx(), 100), 20);
}

TEST(Wazoo, OwnRequestListIsRenamedOnlyWhenItWentOut) {
  // Hydra: 1 sent, 0 skipped by the receiver. Zmodem's refusal still reached the remote.
  struct Case {
    bool hydra;
    int result;
    bool renamed;
  };
  // In each case exactly one of the two names may exist afterwards: .RQF if the list went out,
  // .REQ if it has to be offered again.
  for (const Case c : {Case{true, 1, true}, Case{true, 0, false}, Case{false, 0, false}}) {
    Outbound o;
    Session& s = o.b.session;
    s.pickup_mode = kPickupYooHoo;
    s.session_protocols = FILE_REQUESTS_OK | (c.hydra ? PROTO_HYDRA : 0);
    o.dir.write("out/" + make_outbound_name(s.outbound_address) + ".REQ", "FILES\r\n");
    std::vector<std::string> sent;
    // A call without a path is answered with 1 and not recorded, so c.result applies to real files
    // alone.
    s.handlers.hydra = [&](Context&, Session&, const char* path, const char*) {
      if (path) sent.push_back(path);
      return path ? c.result : 1;
    };
    wazoo_send(o.b.ctx(), s);
    EXPECT_EQ(file_exists(o.base() + ".RQF"), c.renamed) << c.hydra << c.result;
    EXPECT_EQ(file_exists(o.base() + ".REQ"), !c.renamed) << c.hydra << c.result;
    if (c.hydra) {
      EXPECT_EQ(sent.size(), 1u);
    }
  }
}

TEST(Wazoo, EscapeOnTheKeyboardEndsTheSessionsZmodemTransfer) {
  test::SessionBench b;
  b.session.session_protocols = PROTO_ZEDZAP | FILE_REQUESTS_OK;
  b.session.pickup_mode = kPickupYooHoo;
  b.session.outbound_address = b.session.remote_address = b.address("2:999/1");
  // Fed in beforehand, because wazoo_session returns only when the session is over and no other
  // thread is there to press the key.
  b.ctx().serial.driver.keyboard().feed("\x1b");
  wazoo_session(b.ctx(), b.session, 0);
  EXPECT_TRUE(test::logged(b.console(), " Keyboard Escape.")) << b.console();
}

TEST(Wazoo, ExternalSessionHasTheLineWhileItsProgramRunsAndGivesItBack) {
  // Runs with Init alone and with PreInit as well, since the line has to come back with DTR raised
  // in both setups.
  for (bool pre_init : {false, true}) {
    Outbound o;
    Context& ctx = o.b.ctx();
    Session& s = o.b.session;
    s.pickup_mode = kPickupExternal;
    s.remote_address = s.outbound_address;
    ctx.settings.ext_session_command = o.dir / "extsess";
    ctx.settings.init = std::string("ATZ|");
    if (pre_init) ctx.settings.pre_init = std::string("AT&F|");
    o.dir.write("out/" + make_outbound_name(s.outbound_address) + ".OUT", "packet");
    std::vector<bool> lent;
    // Called at the moment the program is started, the only time at which line_lent can be seen
    // set; after wazoo_send it is false again.
    o.b.tc.runner.on_call = [&](const FakeProcessRunner::Call& c) {
      lent.push_back(ctx.mailer.line_lent);
      if (c.argv.size() > 2 && c.argv[2].find("extsess") != std::string::npos)
        o.dir.write("extsess.001", "");
    };
    ctx.run.task_number = 1;
    EXPECT_EQ(wazoo_send(ctx, s), 1) << o.console();
    // One entry means one program start. This must hold before lent[0] is read.
    ASSERT_EQ(lent.size(), 1u) << o.console();
    EXPECT_TRUE(lent[0]) << "the program ran while the mailer still held the line";
    EXPECT_FALSE(ctx.mailer.line_lent);
    EXPECT_TRUE(o.b.peer->dtr_) << "DTR stays low after the session, PreInit " << pre_init;
    EXPECT_TRUE(test::logged(o.console(), "*End external mail session with 2:999/1.")) << o.console();
  }
}

TEST(Wazoo, InboundRequestFileIsAnsweredLineByLineAndDeleted) {
  test::SessionBench b;
  test::TempDir dir;
  b.ctx().run.local_capabilities = FILE_REQUESTS_OK;
  b.ctx().run.session_limits.inbound_dir = dir.path() + "/";
  b.ctx().run.task_number = 1;
  // The extension carries task number 1 as two digits, and the name is made from our own address,
  // as the remote addresses its requests to us.
  const std::string name = make_outbound_name(b.ctx().settings.own_addresses[0]) + ".R01";
  // The comment and the empty line are no requests, and the blanks after FIRST.ZIP are cut before
  // it is logged.
  dir.write(name, "; ours\nFIRST.ZIP  \n\n" + std::string(200, 'L') + "\nLAST.ZIP\n");
  // No request list: each request is logged and answered with nothing.
  EXPECT_EQ(answer_inbound_requests(b.ctx(), b.session, 3, RequestCallbacks{}), 3);
  EXPECT_FALSE(file_exists(dir / name));
  const std::string& log = b.console();
  EXPECT_NE(log.find("Request (FIRST.ZIP)"), std::string::npos);
  // A long line is one request, not two.
  EXPECT_NE(log.find("Request (" + std::string(200, 'L') + ")"), std::string::npos);
  EXPECT_NE(log.find("Request (LAST.ZIP)"), std::string::npos);
}

}  // namespace
}  // namespace sv
