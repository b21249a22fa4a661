/*
 * Feeds request lines one at a time to answer_request_line and checks what comes of them: the
 * files handed to the send callback, the status given to the response callback, the returned count
 * and the console text. A test first writes a request list and sets the limits in the bench's
 * context, then asks, and the Server's callbacks record the outcome for comparison. The session
 * remembers what it has sent and counted between calls, so table-driven tests build a fresh Server
 * for each case. The later tests reach the files through binary index and area files built here
 * byte by byte, in two record layouts.
 */
#include "session/file_request.h"

#include <gtest/gtest.h>

#include <algorithm>

#include <sys/stat.h>
#include <utime.h>

#include <string>
#include <vector>

#include "core/lang/message_ids.h"
#include "core/schedule/events.h"
#include "session/session.h"
#include "tests/support/session_peer.h"

namespace sv {
namespace {

using test::logged;

// A request server over a temporary tree: files, a request list and the callbacks.
struct Server {
  test::SessionBench b;
  test::TempDir dir;
  std::vector<std::string> sent;
  std::vector<int> responses;
  std::string flavours;
  // The callbacks capture this, so a Server has to stay where it was constructed; a copy would
  // still record into the first one.
  RequestCallbacks cb;

  Server() {
    dir.write("files/FILE.ZIP", std::string(100, 'z'));
    dir.write("files/other.txt", "o");
    dir.write("files/news.txt", "n");
    dir.write("files/release-1.2.tar.gz", "r");
    dir.write("about.txt", "about");
    dir.write("tpl.txt", "template");
    RequestLimits& lim = b.ctx().run.session_limits;
    lim.req_list = dir / "okfile.lst";
    b.session.remote_address = b.address("2:999/1");
    // Keeps what follows the last slash, so expectations need no temporary path. The 1 returned is
    // what the request count grows by for each file.
    cb.send_file = [this](const std::string& path) {
      sent.push_back(path.substr(path.rfind('/') + 1));
      return 1;
    };
    // The 100 bytes of FILE.ZIP come to 10 seconds; the one-byte files come to 0 by integer
    // division.
    cb.estimate_seconds = [](std::int64_t bytes) { return static_cast<int>(bytes / 10); };
    // Returns 0, so flow files leave the request count alone. The letters pile up over several
    // requests until a test clears them.
    cb.send_flow_files = [this](char f) {
      flavours += f;
      return 0;
    };
    // The path returned here is then sent like a file, which is why resp.rsp shows up in sent and
    // in the count. The tests that expect it set template_file first.
    cb.write_response = [this](const std::string&, int status) {
      responses.push_back(status);
      return dir / "resp.rsp";
    };
  }
  void list(const std::string& text) { dir.write("okfile.lst", text); }
  // The result carries so_far on: a line that serves nothing hands it back unchanged, and -2
  // reports that requests are aborted for the session.
  int ask(const std::string& line, int so_far = 0) {
    return answer_request_line(b.ctx(), b.session, line, so_far, cb);
  }
  const std::string& console() const { return b.console(); }
};

// A pattern has twelve characters: eight for the name, a dot, three for the extension, upper-cased
// and padded with blanks. A star fills the rest of its part with question marks, and drive and
// directory are dropped. LONGFILENAME has no dot, so its ninth letter, N, gives way to one and AME
// becomes the extension.
TEST(NamePattern, EightDotThreeForms) {
  struct Case {
    const char* name;
    const char* pattern;
  };
  const Case cases[] = {
      {"FILE.ZIP", "FILE    .ZIP"}, {"*.*", "????????.???"}, {"readme", "README  .   "},
      {"a.toolong", "A       .TOO"}, {"c:\\dir\\x.y", "X       .Y  "}, {"F*.Z*", "F???????.Z??"},
      {"LONGFILENAME", "LONGFILE.AME"},
  };
  for (const auto& c : cases) EXPECT_EQ(make_name_pattern(c.name).value_or("<none>"), c.pattern) << c.name;
  // An overlong extension is cut, as in a.toolong, but more than eight characters before the dot
  // or a second dot gives no pattern at all.
  EXPECT_FALSE(make_name_pattern("longername.zip"));
  EXPECT_FALSE(make_name_pattern("a.b.c"));
  // A question mark also matches a padding blank, here the four after FILE.
  EXPECT_TRUE(name_patterns_match("????????.???", "FILE    .ZIP"));
  EXPECT_FALSE(name_patterns_match("FILE    .ZIP", "FILE    .ARJ"));
}

TEST(FileRequest, ServesFromTheListWithPatternsAndPasswords) {
  struct Case {
    const char* list;
    const char* request;
    // Order counts: wildcard matches are expected with capitals first, then the response as the
    // last item.
    std::vector<std::string> sent;
    int status;
  };
  const Case cases[] = {
      {"files/*.*\n", "FILE.ZIP", {"FILE.ZIP", "resp.rsp"}, kRequestSent},
      {"files/*.*\n", "file.zip", {"FILE.ZIP", "resp.rsp"}, kRequestSent},
      {"files/*.*\n", "*.*", {"FILE.ZIP", "news.txt", "other.txt", "release-1.2.tar.gz", "resp.rsp"}, kRequestSent},
      {"files/*.* !Secret\n", "FILE.ZIP !secret", {"FILE.ZIP", "resp.rsp"}, kRequestSent},
      {"files/*.* !Secret\n", "FILE.ZIP", {"resp.rsp"}, kRequestSecurityRefused},
      {"files/*.* !Secret\n", "FILE.ZIP !wrong", {"resp.rsp"}, kRequestSecurityRefused},
      // Two blanks before the '!' word: no password is given.
      {"files/*.* !Secret\n", "FILE.ZIP  !Secret", {"resp.rsp"}, kRequestSecurityRefused},
      {"; comment\n\n@NEWS files/news.txt\n", "news", {"news.txt", "resp.rsp"}, kRequestSent},
      {"files/*.*\n", "NOTHERE.ZIP", {"resp.rsp"}, kRequestNothing},
      // Names with no 8.3 form are compared whole.
      {"files/*\n", "Release-1.2.tar.gz", {"release-1.2.tar.gz", "resp.rsp"}, kRequestSent},
  };
  for (const auto& c : cases) {
    Server s;
    s.b.ctx().run.session_limits.template_file = s.dir / "tpl.txt";
    // List entries are relative to the tree.
    std::string text = c.list;
    // Puts the tree's path before each "files/". The insertion moves the match on by path size + 1
    // and the word itself is 6 long, so the next search starts at path size + 7, just behind it;
    // starting any earlier would find the same word again.
    for (std::size_t at = text.find("files/"); at != std::string::npos; at = text.find("files/", at + s.dir.path().size() + 7))
      text.insert(at, s.dir.path() + "/");
    s.list(text);
    const int n = s.ask(c.request);
    EXPECT_EQ(s.sent, c.sent) << c.list << c.request;
    EXPECT_EQ(n, static_cast<int>(c.sent.size())) << c.request;
    // Has to stop the test on failure, since the next check reads responses[0].
    ASSERT_EQ(s.responses.size(), 1u) << c.request;
    EXPECT_EQ(s.responses[0], c.status) << c.list << c.request;
    // Leaving out the first letter catches both the list's "Secret" and the request's "secret".
    EXPECT_EQ(s.console().find("ecret"), std::string::npos) << "a password reached the log";
    EXPECT_EQ(s.console().find("wrong"), std::string::npos);
  }
}

// The names are close relatives on purpose. In an 8.3 pattern the ninth character of nodelist1
// would give way to the dot, so it must not be taken for nodelist, while NODELIST.* does take the
// name without an extension.
TEST(FileRequest, OnlyTheFileAskedForGoesAndHiddenFilesNever) {
  struct Case {
    const char* request;
    std::vector<std::string> sent;
  };
  const Case cases[] = {
      {"verylongname.txt", {"verylongname.txt"}},
      {"VERYLONGNAME.TXT", {"verylongname.txt"}},
      {"nodelist", {"nodelist"}},
      {"NODELIST.*", {"NODELIST.123", "nodelist"}},
      {"nodelist1", {"nodelist1"}},
      {"*.key", {"verylongname-private.key"}},
      {".hidden", {}},
      // The 8.3 "*" names no extension; a long name is matched as it stands.
      {"*", {"nodelist", "nodelist1", "verylongname-private.key", "verylongname.txt"}},
      {"*.*", {"NODELIST.123", "nodelist", "nodelist1", "verylongname-private.key", "verylongname.txt"}},
  };
  for (const auto& c : cases) {
    Server s;
    for (const char* n : {"verylongname.txt", "verylongname-private.key", "nodelist", "nodelist1", "NODELIST.123",
                          ".hidden", ".profile"})
      s.dir.write(std::string("pub/") + n, n);
    s.list(s.dir / "pub/*.*\n");
    s.ask(c.request);
    std::vector<std::string> sent = s.sent;
    // Sending order is not under test here. The expected lists are therefore written in byte
    // order, capitals before small letters and '-' before '.'.
    std::sort(sent.begin(), sent.end());
    EXPECT_EQ(sent, c.sent) << c.request;
  }
}

TEST(FileRequest, AFileGoesOncePerSessionHoweverOftenAsked) {
  Server s;
  // The slash binds tighter than the plus, so this makes two list lines. Both cover FILE.ZIP, so
  // even a single request meets it twice.
  s.list(s.dir / "files/*.*\n" + s.dir / "files/FILE.ZIP\n");
  int total = 0;
  // Each call starts again from so_far 0, so the total stays 1 only if every repeat returns 0.
  for (int i = 0; i < 10000; ++i) total += s.ask("FILE.ZIP");
  s.ask("*.*");
  EXPECT_EQ(std::count(s.sent.begin(), s.sent.end(), "FILE.ZIP"), 1);
  EXPECT_EQ(total, 1);
  EXPECT_EQ(s.b.session.request_files, 4);  // FILE.ZIP, then the three others
}

TEST(FileRequest, UpdateRequestsCompareTheFileTime) {
  Server s;
  s.b.ctx().run.session_limits.template_file = s.dir / "tpl.txt";
  s.list(s.dir / "files/*.*\n");
  // Both access and modification time become 1000000, the value the requests below are measured
  // against.
  utimbuf t{1000000, 1000000};
  ::utime((s.dir / "files/FILE.ZIP").c_str(), &t);
  EXPECT_EQ(s.ask("FILE.ZIP +2000000"), 1);  // only the response: the file is older
  EXPECT_EQ(s.responses.back(), kRequestUpdateRefused);
  // 1000000 is later than 500000, so the file goes and the count is 2 with its response. The
  // response itself is sent again for each line, unlike a listed file.
  EXPECT_EQ(s.ask("FILE.ZIP +500000"), 2);
  EXPECT_EQ(s.responses.back(), kRequestSent);
  // The minus sign turns the comparison round: 1000000 is later than 500000, so the file is
  // refused. A password may stand before the time.
  EXPECT_EQ(s.ask("FILE.ZIP !pw -500000"), 1);
  EXPECT_EQ(s.responses.back(), kRequestUpdateRefused);
}

TEST(FileRequest, HostileRequestLinesServeNothing) {
  Server s;
  s.list(s.dir / "files/*.*\n" + "/etc/*\n");
  // With About set, a name that was merely not found would send about.txt. That nothing is sent
  // shows these lines are dropped before any search, and the unchanged console size shows they are
  // not logged either.
  s.b.ctx().run.session_limits.about = s.dir / "about.txt";
  for (const std::string line : {"../FILE.ZIP", "/etc/passwd", "files\\FILE.ZIP", "c:FILE.ZIP", ".", "..",
                                 "files/FILE.ZIP"}) {
    const std::size_t before = s.console().size();
    EXPECT_EQ(s.ask(line, 7), 7) << line;
    EXPECT_EQ(s.console().size(), before) << line;
  }
  EXPECT_TRUE(s.sent.empty());
  // A name far past any pattern is looked for, found nowhere, and answered with About.
  s.ask(std::string(300, 'A'));
  EXPECT_EQ(s.sent, std::vector<std::string>{"about.txt"});
}

TEST(FileRequest, MagicNamesRunWhatTheListNamesWithoutTheRemotesText) {
  Server s;
  s.list("+UpTime\n$STATUS report %d/%d.%d\n$EVIL rm -rf %s\n@ALIAS " + s.dir / "files/news.txt\n" +
         s.dir / "files/*.*\n");
  EXPECT_EQ(s.ask("uptime"), 0);
  ASSERT_EQ(s.b.tc.runner.calls.size(), 1u);
  // The program gets zone, net, node and point of the remote address 2:999/1 as separate
  // arguments. Its name is spelled as in the list, not as the caller typed it.
  EXPECT_EQ(s.b.tc.runner.calls[0].argv, (std::vector<std::string>{"UpTime", "2", "999", "1", "0"}));
  EXPECT_EQ(s.flavours, "QFDCH");
  EXPECT_TRUE(s.responses.empty());

  EXPECT_EQ(s.ask("STATUS"), 0);
  ASSERT_EQ(s.b.tc.runner.calls.size(), 2u);
  // A '$' line goes through the shell, its three conversions filled with net, node and point; the
  // zone is not among them.
  EXPECT_EQ(s.b.tc.runner.calls[1].argv, (std::vector<std::string>{"/bin/sh", "-c", "report 999/1.0"}));

  s.ask("EVIL");
  // Still two calls: the %s line is refused before anything is run.
  EXPECT_EQ(s.b.tc.runner.calls.size(), 2u);
  EXPECT_TRUE(logged(s.console(), "!Request list line for EVIL refused: only number conversions may be used"));

  // An alias followed by an ordinary line ends with the flow files, not a response.
  s.flavours.clear();
  EXPECT_EQ(s.ask("alias"), 1);
  EXPECT_EQ(s.sent.back(), "news.txt");
  EXPECT_EQ(s.flavours, "QFDCH");
}

TEST(FileRequest, MagicCommandFormats) {
  EXPECT_EQ(format_magic_command("x %d %05i %x %%", 1, 2, 255).value_or("-"), "x 1 00002 ff %");
  // Refused are text, pointer and write-back conversions, length modifiers, a star width, a lone
  // percent sign, and a fourth conversion when there are three numbers.
  for (const char* bad : {"%s", "%n", "%d%d%d%d", "%ld", "%*d", "%", "%p"})
    EXPECT_FALSE(format_magic_command(bad, 1, 2, 3)) << bad;
}

TEST(FileRequest, LimitsOfTheSession) {
  {
    Server s;
    s.b.ctx().run.session_limits.template_file = s.dir / "tpl.txt";
    // Five files match but three may go. The limit then holds for the session, so the next line
    // gets -2 even though it names a single file.
    s.b.ctx().run.session_limits.max_requests = 3;
    for (int i = 0; i < 5; ++i) s.dir.write("files/F" + std::to_string(i) + ".TXT", "x");
    s.list(s.dir / "files/F*.TXT\n");
    EXPECT_EQ(s.ask("F*.TXT"), 4);  // three files and the response
    EXPECT_EQ(s.responses.back(), kRequestCountLimit);
    EXPECT_TRUE(logged(s.console(), "!File Request limit exceeded."));
    EXPECT_EQ(s.ask("F1.TXT"), -2);
  }
  {
    Server s;
    // Two archives of 100 bytes match: the first fits into 150, the second would make 200. Unlike
    // an aborted session, this returns the count so far.
    s.b.ctx().run.session_limits.max_bytes = 150;
    s.dir.write("files/BIG.ZIP", std::string(100, 'b'));
    s.list(s.dir / "files/*.ZIP\n");
    EXPECT_EQ(s.ask("*.ZIP"), 1);
    EXPECT_TRUE(logged(s.console(), "!Exceeded file request byte limit."));
  }
  {
    Server s;
    s.b.ctx().run.session_limits.max_time = 5;  // seconds; estimate is bytes / 10
    s.list(s.dir / "files/*.*\n");
    EXPECT_EQ(s.ask("FILE.ZIP"), 0);
    EXPECT_TRUE(logged(s.console(), "!Exceeded file request time limit."));
  }
  {
    Server s;
    EventRecord e;
    // Minute 0 with a length of 1440 covers the whole day and 0x7F sets seven day bits, so the
    // event applies at whatever time the bench's clock shows.
    e.start_minute = 0;
    e.length = 1440;
    e.days = 0x7F;
    e.behavior = kEventNoRequests;
    s.b.ctx().schedule.events.push_back(e);
    s.list(s.dir / "files/*.*\n");
    EXPECT_EQ(s.ask("FILE.ZIP"), -2);
    EXPECT_TRUE(logged(s.console(), "!Event Overrun - requests aborted."));
  }
  {
    Server s;
    s.list(s.dir / "files/*.*\n");
    // The carrier is gone before the request is looked at, so the line ends with -2 instead of a
    // count.
    s.b.peer->drop_carrier_at(0);
    EXPECT_EQ(s.ask("FILE.ZIP"), -2);
    EXPECT_TRUE(logged(s.console(), "!Carrier lost, request(s) aborted."));
  }
}

TEST(FileRequest, FilesAndAbout) {
  Server s;
  s.ask("FILES");
  EXPECT_TRUE(s.sent.empty());
  EXPECT_TRUE(logged(s.console(), "!File Request Error: !No ABOUT file."));
  // A language table that lacks the word loses the word, not the line.
  s.b.ctx().messages.set_for_test(msg::kError, "");
  s.ask("FILES");
  EXPECT_TRUE(logged(s.console(), "!File Request : !No ABOUT file."));
  // With no avail file set, FILES falls back to About; once avail is set below, that file is
  // preferred.
  s.b.ctx().run.session_limits.about = s.dir / "about.txt";
  s.ask("FILES");
  EXPECT_EQ(s.sent, std::vector<std::string>{"about.txt"});
  s.b.ctx().run.session_limits.avail = s.dir / "files/other.txt";
  s.ask("files");
  EXPECT_EQ(s.sent.back(), "other.txt");
  // What went once in the session does not go again.
  s.ask("ABOUT");
  s.ask("files");
  EXPECT_EQ(s.sent, (std::vector<std::string>{"about.txt", "other.txt"}));
}

// Index and area files in the two layouts, written as the area tools write them.
struct Areas {
  test::TempDir& dir;
  // Builds area records of 1120 bytes, with the directory at offset 398 and the security level at
  // 798, and index records of 16 bytes, with a zero-padded name and then the area number counted
  // from 0. Needs at least one area, since the record length is written into the first record.
  void maxareas(const std::vector<std::pair<std::string, int>>& index, int areas, int level) {
    std::string area(1120 * static_cast<std::size_t>(areas), '\0');
    // The record length stands low byte first: 1120 is 0x0460, stored as 0x60, 0x04.
    area[4] = static_cast<char>(1120 & 0xFF);
    area[5] = static_cast<char>(1120 >> 8);
    for (int a = 0; a < areas; ++a) {
      const std::string d = dir / "files";
      // Replaces exactly as many bytes as it writes, so later offsets do not shift; the zeros left
      // behind the text end it.
      area.replace(static_cast<std::size_t>(a) * 1120 + 398, d.size(), d);
      area[static_cast<std::size_t>(a) * 1120 + 798] = static_cast<char>(level);
    }
    std::string idx;
    for (const auto& [name, a] : index) {
      std::string rec(16, '\0');
      rec.replace(0, std::min<std::size_t>(name.size(), 12), name.substr(0, 12));
      rec[12] = static_cast<char>(a & 0xFF);
      rec[13] = static_cast<char>(a >> 8);
      idx += rec;
    }
    dir.write("area.dat", area);
    dir.write("files.idx", idx);
  }
};

std::vector<std::pair<std::string, int>> sorted_index(int n, const std::string& with) {
  std::vector<std::pair<std::string, int>> v;
  char buf[16];
  for (int i = 0; i < n; ++i) {
    std::snprintf(buf, sizeof buf, "A%06d.ZIP", i);
    v.emplace_back(buf, 0);
  }
  v.emplace_back(with, 0);
  // The A names sort before FILE.ZIP, so the wanted record is the very last of n + 1.
  std::sort(v.begin(), v.end());
  return v;
}

TEST(FileRequest, MaxAreasIndexSearch) {
  // One record more than these figures is written, so the totals are 5000 and 5001, either side of
  // the point where the step goes from 30 to 60.
  for (const auto& [records, step] : std::vector<std::pair<int, int>>{{4999, 30}, {5000, 60}}) {
    Server s;
    Areas a{s.dir};
    a.maxareas(sorted_index(records, "FILE.ZIP"), 1, 0);
    s.b.ctx().settings.message_area_file = s.dir / "area.dat";
    // The leading star marks the list line as naming an index file; the directory then comes from
    // the area file set above.
    s.list("*" + s.dir / "files.idx\n");
    EXPECT_EQ(s.ask("FILE.ZIP"), 1) << records;
    EXPECT_EQ(s.sent, std::vector<std::string>{"FILE.ZIP"});
    EXPECT_TRUE(logged(s.console(), " Scanning " + std::to_string(records + 1) + " files (step " +
                                        std::to_string(step) + ") in " + s.dir / "files.idx."))
        << s.console();
  }
}

TEST(FileRequest, IndexSecurityAndDamagedFiles) {
  Server s;
  Areas a{s.dir};
  s.b.ctx().settings.message_area_file = s.dir / "area.dat";
  s.list("*" + s.dir / "files.idx\n");
  a.maxareas({{"FILE.ZIP", 0}}, 1, 50);
  s.ask("FILE.ZIP");
  EXPECT_TRUE(s.sent.empty());
  EXPECT_TRUE(logged(s.console(), "!Security mismatch: 0 < 50"));
  // An area number beyond the area file, and a record length of 0: passed over.
  a.maxareas({{"FILE.ZIP", 9}}, 1, 0);
  s.ask("FILE.ZIP");
  std::string area = s.dir.read("area.dat");
  // The index still names area 9. With a record length of 0 its offset would be 9 * 0, the first
  // record, whose directory does hold FILE.ZIP, so the empty result shows that the length is
  // checked.
  area[4] = area[5] = 0;
  s.dir.write("area.dat", area);
  s.ask("FILE.ZIP");
  EXPECT_TRUE(s.sent.empty());
  // A directory text with no NUL runs to its field's end and finds nothing.
  a.maxareas({{"FILE.ZIP", 0}}, 1, 0);
  area = s.dir.read("area.dat");
  for (std::size_t i = 398; i < 798; ++i) area[i] = 'x';
  s.dir.write("area.dat", area);
  s.ask("FILE.ZIP");
  EXPECT_TRUE(s.sent.empty());
  // A missing index ends the whole line without a response.
  std::remove((s.dir / "files.idx").c_str());
  // About is set so that an ordinary "not found" would send about.txt; sending nothing shows that
  // the line ended at the missing index.
  s.b.ctx().run.session_limits.about = s.dir / "about.txt";
  s.ask("FILE.ZIP");
  EXPECT_TRUE(s.sent.empty());
}

TEST(FileRequest, PbAreasIndexIsReadWhole) {
  Server s;
  s.b.ctx().settings.message_area_file = s.dir / "area.dat";
  // Kind 1 selects the other layout: area records of 266 bytes with the directory at offset 160,
  // and index records of 15 bytes with the area number in byte 13.
  s.b.ctx().settings.message_area_kind = 1;
  std::string area(266 * 2, '\0');
  const std::string d = s.dir / "files";
  area.replace(266 + 160, d.size(), d);  // area 2 (counted from 1)
  s.dir.write("area.dat", area);
  std::string idx;
  // The names are deliberately out of order, so the index cannot be searched as a sorted one. Area
  // 0 lies before the first area and adds nothing.
  for (const auto& [name, n] : std::vector<std::pair<std::string, int>>{{"OTHER.TXT", 2}, {"FILE.ZIP", 2}, {"FILE.ZIP", 0}}) {
    std::string rec(15, '\0');
    rec.replace(0, name.size(), name);
    rec[13] = static_cast<char>(n);
    idx += rec;
  }
  s.dir.write("files.idx", idx);
  s.list("*" + s.dir / "files.idx\n");
  EXPECT_EQ(s.ask("*.*"), 2);
  // Files go in index order and under their names on disk, so OTHER.TXT is sent as other.txt,
  // ahead of FILE.ZIP.
  EXPECT_EQ(s.sent, (std::vector<std::string>{"other.txt", "FILE.ZIP"}));
}

}  // namespace
}  // namespace sv
