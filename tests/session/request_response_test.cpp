/*
 * Covers the answer to a file request, as text made from a template and as the mail packet wrapped
 * around such text. expand_response_template turns template, fields and status into text, or into
 * nothing when the template aborts. write_request_response does so for a session and leaves the
 * file in a directory named after the task number. A packet is response_packet_head, the text,
 * then response_packet_tail.
 */
#include "session/request_response.h"

#include <gtest/gtest.h>

#include <string>

#include "core/outbound/addresses.h"
#include "session/file_request.h"
#include "session/session.h"
#include "tests/support/session_peer.h"
#include "tests/support/test_context.h"

namespace sv {
namespace {

ResponseFields fields() {
  ResponseFields f;
  // Years count from 1900 and months from 0, so this is 7 December 2026; the date keyword prints
  // the year field as it is, giving 7-Dec-126.
  f.now.tm_year = 126;
  f.now.tm_mon = 11;
  f.now.tm_mday = 7;
  f.now.tm_hour = 9;
  f.now.tm_min = 5;
  f.version = "Sorvath 1.0";
  f.my_node = "2:999/9";
  f.system = "My System";
  f.sysop = "My Name";
  f.your_node = "2:999/8";
  f.request = "NODELIST";
  return f;
}

struct TemplateCase {
  const char* name;
  const char* templ;
  int status;
  const char* response;  // nullptr: discarded
};

// Lines that define a text produce no output themselves. In the first row status 1 selects the
// text defined for 1, then request and system inside it are replaced, giving one line from three.
const TemplateCase kTemplates[] = {
    {"status texts, keywords inside them",
     "%text 1 Sorry, %request was not found on %system.\r\n%text 9 Here is %request.\r\n%status\r\n", 1,
     "Sorry, NODELIST was not found on My System.\r\n"},
    {"status 9 takes its own text", "%text 1 Sorry.\r\n%text 9 Here is %request.\r\n%status\r\n", 9,
     "Here is NODELIST.\r\n"},
    {"undefined status text, the rest of the line stays", "%status and more\r\n", 4, " and more\r\n"},
    {"exit 9 at the top: empty for 9", "%exit 9\r\nHello %yrnode\r\n", 9, ""},
    {"exit 9 at the top: whole for others", "%exit 9\r\nHello %yrnode\r\n", 1, "Hello 2:999/8\r\n"},
    {"abort 5 on an event overrun", "%abort 5\r\nHello\r\n", 5, nullptr},
    {"abort 5 leaves other statuses", "%abort 5\r\nHello\r\n", 6, "Hello\r\n"},
    {"a plain abort discards", "Hi\r\n%abort\r\n", 3, nullptr},
    {"line keyword for its status only", "%line 3 Refused by %mynode.\r\n%line 9 Sent.\r\n", 3,
     "Refused by 2:999/9.\r\n"},
    {"a percent before a word that is no keyword", "100%sure and %foo\r\n", 1, "100%sure and %foo\r\n"},
    {"comments", "%; a comment line\r\nshown %; not shown\r\n", 1, "shown \r\n"},
    {"date and time", "%date %time by %sysop, %sorv\r\n", 1, " 7-Dec-126  9:05 by My Name, Sorvath 1.0\r\n"},
    {"text out of range drops its line", "%text 0 zero\r\n%text 12 twelve\r\n%text 1\r\nx\r\n", 1, "x\r\n"},
};

TEST(RequestResponse, TemplateCases) {
  for (const TemplateCase& c : kTemplates) {
    const auto r = expand_response_template(c.templ, fields(), c.status);
    if (!c.response) {
      EXPECT_FALSE(r) << c.name;
    } else {
      ASSERT_TRUE(r) << c.name;
      EXPECT_EQ(*r, c.response) << c.name;
    }
  }
}

TEST(RequestResponse, TheRemotesRequestIsNeverExpanded) {
  ResponseFields f = fields();
  // The request holds keywords of its own, which must come through as plain characters: were they
  // expanded, abort would discard the response and status would lead back into the text being
  // built.
  f.request = "%system %status %request %abort";
  const auto r = expand_response_template("%text 1 Not found: %request\r\n%status\r\n", f, 1);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, "Not found: %system %status %request %abort\r\n");
  // A long request goes whole into a growing string.
  f.request = std::string(300, 'R');
  const auto l = expand_response_template("[%request]\r\n", f, 1);
  ASSERT_TRUE(l);
  EXPECT_EQ(*l, "[" + std::string(300, 'R') + "]\r\n");
}

TEST(RequestResponse, StatusTextNamingItselfStopsAtItsBound) {
  const auto r = expand_response_template("%text 1 again %status\r\n%status\r\n", fields(), 1);
  ASSERT_TRUE(r);
  // The repeated word shows that nesting does happen. Each level adds the six characters of
  // "again" and a blank, so staying below 200 leaves room for at most 33 levels.
  EXPECT_NE(r->find("again again"), std::string::npos);
  EXPECT_LT(r->size(), 200u);
}

TEST(RequestResponse, GoldenPacket) {
  ResponsePacketFields p;
  p.from = NetAddress{2, 999, 9, 1, nullptr};
  p.to = NetAddress{1, 100, 5, 3, nullptr};
  // Nine characters for an eight-byte field: the expected bytes end in 3132, so the final 3 is
  // dropped.
  p.password = "SECRET123";
  p.sysop = "My Name";
  p.now.tm_year = 101;
  p.now.tm_mon = 0;
  p.now.tm_mday = 2;
  p.now.tm_hour = 3;
  p.now.tm_min = 4;
  p.now.tm_sec = 5;
  const auto b = response_packet_head(p);
  ASSERT_GE(b.size(), 58u + 14u);
  EXPECT_EQ(test::hex(std::vector<std::uint8_t>(b.begin(), b.begin() + 58)),
            "0900" "0500" "0100" "0300" "0000000000000000" "0200" "0200" "e703" "6400" "1b" "00"
            "5345435245543132" "0200" "0100" "0000000000000000000000000000000000000000");
  EXPECT_EQ(test::hex(std::vector<std::uint8_t>(b.begin() + 58, b.begin() + 72)),
            "0200" "0900" "0500" "e703" "6400" "8100" "0000");
  const std::string rest(b.begin() + 72, b.end());
  // NULs separate the fields, so the length is taken with sizeof, which also counts the closing
  // NUL; a string built from the pointer alone would end after the date.
  static const char kNames[] = "02 Jan 01  03:04:05\0Sysop\0My Name\0Response to File Request";
  // FMPT starts a literal of its own because F is a hex digit and would be taken into the escape.
  EXPECT_EQ(rest, std::string(kNames, sizeof kNames) +
                      "\x01INTL 1:100/5 2:999/9\r\x01" "FMPT 1\r\x01TOPT 3\r\r\n\r\n");
  // The first zero ends the message text, and the two after it are the zero word that ends the
  // packet.
  EXPECT_EQ(response_packet_tail(), (std::vector<std::uint8_t>{'\r', '\n', '\r', '\n', 0, 0, 0}));
}

TEST(RequestResponse, WrittenInADirectoryOfTheTasksOwnAndSentByTheServer) {
  test::SessionBench b;
  Context& ctx = b.ctx();
  test::ScopedChdir here(b.dir.path());
  b.dir.write("resp.tpl", "%text 1 No %request here.\r\n%status\r\n");
  ctx.run.session_limits.template_file = b.dir / "resp.tpl";
  ctx.run.task_number = 3;
  b.session.remote_address = b.address("2:999/8");
  const std::string path = write_request_response(ctx, b.session, "MISSING.ZIP", 1);
  ASSERT_FALSE(path.empty());
  EXPECT_EQ(path.find("SvRsp.03/"), 0u) << path;
  EXPECT_EQ(b.dir.read(path), "No MISSING.ZIP here.\r\n");
  // Another task's response stands beside it.
  ctx.run.task_number = 4;
  const std::string other = write_request_response(ctx, b.session, "OTHER.ZIP", 1);
  EXPECT_EQ(other.find("SvRsp.04/"), 0u) << other;
  EXPECT_EQ(b.dir.read(path), "No MISSING.ZIP here.\r\n");
}

}  // namespace
}  // namespace sv
