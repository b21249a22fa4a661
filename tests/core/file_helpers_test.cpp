/*
 * Runs the file, console, address and received-mail helpers against a real temporary directory and
 * a test context whose clock, console output and log can be read back. Apart from the wildcard
 * table, each test builds its own HelperFixture, calls helpers with its context and compares
 * results, captured text and files. Steps inside a test depend on earlier ones: output
 * accumulates, locks last until their descriptors close, and a search continues from the call
 * before.
 */
#include "core/file_helpers.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <string>

#include "core/context.h"
#include "platform/keyboard.h"
#include "tests/support/test_context.h"

namespace sv {
namespace {

using test::TempDir;
using test::TestContext;

// Pins the message texts that the log checks quote. The directory is declared before the context
// and so outlives it, because members are destroyed in reverse order.
struct HelperFixture {
  HelperFixture() {
    Context& c = t.ctx;
    c.messages.set_for_test(39, "Open");
    c.messages.set_for_test(62, "*Remote Uses");
    c.messages.set_for_test(63, "Version");
    c.messages.set_for_test(229, "!Error");
    c.messages.set_for_test(230, "Can't");
    c.messages.set_for_test(261, "Write");
  }
  bool exists(const std::string& name) { return std::ifstream(dir / name).good(); }
  TempDir dir;
  TestContext t;
};

TEST(DosWildcards, Matches) {
  struct Case {
    const char* pattern;
    const char* name;
    bool match;
  };
  const Case cases[] = {
      {"*.*", "anything", true},      {"*.*", "a.b.c", true},        {"*", "x.pkt", true},
      {"*.PKT", "0001abcd.pkt", true}, {"*.PKT", "x.pkt.bak", false}, {"*.PKT", "pkt", false},
      {"P?T", "PKT", true},           {"P?T", "PT", false},          {"FILE????.*", "FILE.TXT", true},
      {"FILE????.*", "FILE12.TXT", true}, {"FILE????.*", "FILE12345.TXT", false},
      {"*.MO?", "0000FFFE.mo1", true}, {"*.msg", "12.MSG", true},     {"A*", "abc", true},
      {"A*", "bca", false},           {"*.", "noext", true},         {"*.", "has.ext", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(dos_wildcard_match(c.pattern, c.name), c.match) << c.pattern << " ~ " << c.name;
}

TEST(FindFile, WildcardSearchInACaseInsensitiveDirectory) {
  HelperFixture f;
  f.dir.write("InBound/b.pkt", "bb");
  f.dir.write("InBound/A.PKT", "a");
  f.dir.write("InBound/c.txt", "");
  f.dir.mkdir("InBound/sub.pkt");
  FindEntry e;
  std::string pattern = f.dir.path() + "\\INBOUND\\*.Pkt";
  // Mode 0 starts a search, 1 takes the next match and 2 ends it. Matches come sorted by name, so
  // A.PKT is first although b.pkt was written earlier.
  ASSERT_EQ(find_file(e, pattern, 0), 0);
  EXPECT_EQ(e.name, "A.PKT");
  EXPECT_EQ(e.size, 1u);
  EXPECT_EQ(e.attribute, 0x20);
  EXPECT_NE(e.dos_date, 0);
  ASSERT_EQ(find_file(e, pattern, 1), 0);
  EXPECT_EQ(e.name, "b.pkt");
  ASSERT_EQ(find_file(e, pattern, 1), 0);
  EXPECT_EQ(e.name, "sub.pkt");
  EXPECT_EQ(e.attribute, 0x10);
  EXPECT_EQ(find_file(e, pattern, 1), 1);
  EXPECT_EQ(e.name, "");

  ASSERT_EQ(find_file(e, f.dir.path() + "/inbound/*.*", 0), 0);
  EXPECT_EQ(e.name, "A.PKT");  // "." and ".." are not entries
  EXPECT_EQ(find_file(e, "", 2), 0);
  // Mode 2 dropped the search, so nothing more is found although three entries of the directory
  // were still unread.
  EXPECT_EQ(find_file(e, "", 1), 1);
  EXPECT_EQ(find_file(e, f.dir.path() + "/nodir/*.*", 0), 1);
}

TEST(SharedOpen, ShareModesHoldAdvisoryLocksUnlessNoSharing) {
  HelperFixture f;
  f.dir.write("Data.Bin", "keep");
  Context& c = f.t.ctx;
  std::string path = f.dir / "DATA.BIN";  // found without regard to case
  int r1 = open_shared(c, path, O_RDONLY, kShareDenyWrite);
  int r2 = open_shared(c, path, O_RDONLY, kShareDenyWrite);
  ASSERT_GE(r1, 0);
  ASSERT_GE(r2, 0);
  // A writer that denies others is refused, and the file is not truncated by the try.
  errno = 0;
  EXPECT_EQ(open_shared(c, path, O_WRONLY | O_TRUNC, kShareDenyReadWrite), -1);
  EXPECT_EQ(errno, EACCES);
  EXPECT_EQ(f.dir.read("Data.Bin"), "keep");
  int none = open_shared(c, path, O_RDONLY, kShareDenyNone);
  EXPECT_GE(none, 0);
  // With no_sharing set the locks do not apply, so even an exclusive open succeeds while r1 and r2
  // are held. Leaving out O_TRUNC keeps the content for the last step.
  c.settings.no_sharing = 1;
  int plain = open_shared(c, path, O_WRONLY, kShareDenyReadWrite);
  EXPECT_GE(plain, 0);
  // The readers' locks last as long as their descriptors, so these must be closed before the
  // exclusive open below can succeed.
  for (int fd : {r1, r2, none, plain}) ::close(fd);
  c.settings.no_sharing = 0;
  int w = open_shared(c, path, O_WRONLY | O_TRUNC, kShareDenyReadWrite);
  EXPECT_GE(w, 0);
  ::close(w);
  EXPECT_EQ(f.dir.read("Data.Bin"), "");
}

TEST(SharedOpen, StreamModesAndErrorReports) {
  HelperFixture f;
  Context& c = f.t.ctx;
  std::FILE* a = fopen_shared(c, f.dir / "log.txt", "at", kShareDenyWrite);
  ASSERT_NE(a, nullptr);
  std::fputs("one\n", a);
  std::fclose(a);
  a = fopen_shared(c, f.dir / "LOG.TXT", "at", kShareDenyNone);
  ASSERT_NE(a, nullptr);
  std::fputs("two\n", a);
  std::fclose(a);
  EXPECT_EQ(f.dir.read("log.txt"), "one\ntwo\n");
  std::FILE* w = fopen_shared(c, f.dir / "log.txt", "wt+", kShareDenyNone);
  ASSERT_NE(w, nullptr);
  std::fclose(w);
  EXPECT_EQ(f.dir.read("log.txt"), "");

  errno = 0;
  EXPECT_EQ(fopen_shared(c, f.dir / "none.txt", "rb", kShareDenyWrite), nullptr);
  // Copied at once because later calls may overwrite errno. It is 2 (ENOENT) here, the number in
  // the logged line.
  int err = errno;
  EXPECT_EQ(report_file_error(c, c.msg(39), "none.txt", err), 1);
  EXPECT_EQ(c.log.log_text, "!Error 2, Can't Open none.txt");
  EXPECT_EQ(errno, 0);
  c.log.log_text.clear();
  // ENOTTY and 0 do not count as file errors: the result is 0 and nothing is logged.
  EXPECT_EQ(report_file_error(c, "Open", "x", ENOTTY), 0);
  EXPECT_EQ(report_file_error(c, "Open", "x", 0), 0);
  EXPECT_EQ(c.log.log_text, "");
}

TEST(FileHelpers, FreeSpaceTempNamesPacketNamesAndConsole) {
  HelperFixture f;
  Context& c = f.t.ctx;
  EXPECT_GT(free_disk_space(f.dir.path()), 0u);
  EXPECT_GT(free_disk_space("C:" + f.dir.path() + "/"), 0u);  // the drive letter is no directory
  EXPECT_GT(free_disk_space("file.txt"), 0u);  // the current directory
  EXPECT_EQ(free_disk_space(f.dir / "no/such/dir/"), 0u);

  // The six X's become a letter and the task number in five digits, so task 1 gives a00001. Text
  // before them stays, and a name shorter than six characters is refused.
  c.run.task_number = 1;
  std::string n1 = "inbound\\SVXXXXXX";
  ASSERT_TRUE(make_temp_name(c, n1));
  EXPECT_EQ(n1, "inbound\\SVa00001");
  std::string n2 = "XXXXXX";
  ASSERT_TRUE(make_temp_name(c, n2));
  EXPECT_EQ(n2, "a00001");
  std::string shorter = "ABCDE";
  EXPECT_FALSE(make_temp_name(c, shorter));

  // Day, hour, minute and second form the packet name, 03 09 05 07 here. Seven seconds are 700
  // hundredths, which leaves 6001 - 700 = 5301.
  f.t.clock.set_local(2026, 7, 3, 9, 5, 7);
  EXPECT_EQ(make_packet_name(c), "03090507.pkt");
  EXPECT_EQ(hundredths_to_next_minute(c), 6001 - 700);

  clear_screen(c);
  clear_to_end_of_line(c);
  console_print_line(c, "text");
  console_puts(c, nullptr);
  EXPECT_EQ(f.t.out.out, "\x1b[H\x1b[2J\x1b[K\r\ntext");
  f.t.out.out.clear();
  c.settings.no_ansi_trash = 1;
  clear_screen(c);
  clear_to_end_of_line(c);
  EXPECT_EQ(f.t.out.out, "");
}

TEST(FileHelpers, GongRingsUntilAKeyIsPressed) {
  HelperFixture f;
  Context& c = f.t.ctx;
  ring_gong(c);
  EXPECT_EQ(f.t.out.out, "");  // no Gong
  c.settings.gong = 1;
  c.serial.driver.keyboard().feed("x");
  ring_gong(c);
  EXPECT_EQ(f.t.out.out, "\a");
  EXPECT_EQ(c.serial.driver.keyboard().peek(), kNoKey);  // the key was read
  // No key is waiting now, so the gong runs its full course: 15 bells on top of the one already
  // captured make 16.
  ring_gong(c);
  EXPECT_EQ(f.t.out.out, std::string(16, '\a'));
  EXPECT_GE(f.t.clock.monotonic_ms(), 15'000);
}

TEST(FileHelpers, PromptAddressKeepsAddressesAndLooksUpNames) {
  HelperFixture f;
  Context& c = f.t.ctx;
  // An unknown name leaves out untouched, and as nothing is returned that is the one sign of a
  // failed lookup.
  c.nodelist.find_node_by_name = [](Context&, std::string_view name, NetAddress& out) {
    if (name == "Ann Sysop") out = NetAddress{2, 250, 17, 0, nullptr};
  };
  struct Case {
    const char* typed;
    int result;
    const char* buffer;
  };
  // An empty line keeps the old buffer and gives 0. A failed lookup also gives 0 but leaves the
  // typed name in the buffer, so 0 does not mean unchanged. Point 0 is not printed.
  const Case cases[] = {
      {"\n", 0, "before"},
      {"", 0, "before"},
      {"1:2/3\n", 1, "1:2/3"},
      {"\"quoted name\"\n", 1, "\"quoted name\""},
      {"Ann Sysop\n", 1, "2:250/17"},
      {"Nobody Known\n", 0, "Nobody Known"},
  };
  for (const auto& k : cases) {
    std::string typed = k.typed;
    if (!typed.empty() && typed.back() == '\n') typed.pop_back();
    std::string buffer = "before";
    EXPECT_EQ(address_from_typed(c, typed, buffer), k.result) << k.typed;
    EXPECT_EQ(buffer, k.buffer) << k.typed;
  }
}

TEST(FileHelpers, RemoteProgramLine) {
  HelperFixture f;
  Context& c = f.t.ctx;
  std::vector<std::string> products = {"Fido", "Rover"};
  // Product 5 lies past the two names passed in, yet is logged as Opus with minor 48 shown as 00.
  // Rover's minor 5 is padded to 05.
  log_remote_program(c, 5, 1, 48, products);
  EXPECT_EQ(c.log.log_text, "*Remote Uses Opus Version 1.00");
  EXPECT_EQ(c.run.remote_mailer, "*Remote Uses Opus Version 1.00");
  log_remote_program(c, 1, 2, 5, products);
  EXPECT_EQ(c.log.log_text, "*Remote Uses Rover Version 2.05");
  // Codes below zero or past the last name (index 1 here) are logged by number instead of being
  // used as an index.
  log_remote_program(c, -1, 0, 0, products);
  EXPECT_EQ(c.log.log_text, "*Remote Uses Product#-1 Version 0.00");
  log_remote_program(c, 2, 0, 0, products);
  EXPECT_EQ(c.log.log_text, "*Remote Uses Product#2 Version 0.00");
}

TEST(ReceivedFiles, CompressedMailAndExtensionPatterns) {
  HelperFixture f;
  Context& c = f.t.ctx;
  // A match in slot i of errorlevel_exts raises flag i of got_extension; the empty slots must not
  // match anything.
  EventRecord ev{};
  ev.errorlevel_exts = {"P?T", "", "TIC", "", "", "mo?"};
  c.schedule.events.push_back(ev);
  c.schedule.current_event = -1;

  // The third argument is the index of the last character, 11 for this 12-character name. Its sign
  // picks the effect: negative just asks, positive also sets got_compressed_mail.
  EXPECT_EQ(is_compressed_mail(c, "0000FFFE.MO1", -11), 1);
  EXPECT_EQ(c.run.got_compressed_mail, 0);
  EXPECT_EQ(is_compressed_mail(c, "0000FFFE.MO1", 11), 1);
  EXPECT_EQ(c.run.got_compressed_mail, 1);
  EXPECT_EQ(is_compressed_mail(c, "0000fffe.mo1", -11), 1);
  EXPECT_EQ(is_compressed_mail(c, "in/0000fffe.sa9", -14), 1);
  // The name needs eight hexadecimal digits, a day such as MO or sa, and a digit. The X, the G and
  // the XX each break one of these.
  EXPECT_EQ(is_compressed_mail(c, "0000FFFE.MOX", -11), 0);
  EXPECT_EQ(is_compressed_mail(c, "0000FFGE.MO1", -11), 0);
  EXPECT_EQ(is_compressed_mail(c, "0000FFFE.XX1", -11), 0);
  EXPECT_EQ(is_compressed_mail(c, "FE.MO1", -5), 0);
  EXPECT_EQ(is_compressed_mail(c, "FE.MO1", -40), 0);

  // No current event: nothing raised.
  EXPECT_EQ(is_compressed_mail(c, "X.PKT", 4), 0);
  EXPECT_EQ(c.run.got_extension, (std::array<std::uint8_t, 6>{}));
  c.schedule.current_event = 0;
  is_compressed_mail(c, "X.PKT", 4);
  EXPECT_EQ(c.run.got_extension, (std::array<std::uint8_t, 6>{1, 0, 0, 0, 0, 0}));
  c.run.got_extension = {};
  // The extension pst fits P?T and raises flag 0, and NODOT has none to compare. For a.b.tic the
  // extension is b.tic, so the TIC flag stays 0.
  match_extension_exits(c, "x.pst");
  match_extension_exits(c, "NODOT");
  match_extension_exits(c, "a.b.tic");  // the first dot counts
  EXPECT_EQ(c.run.got_extension, (std::array<std::uint8_t, 6>{1, 0, 0, 0, 0, 0}));
  match_extension_exits(c, "ARC.Mo7");
  match_extension_exits(c, "y.");
  EXPECT_EQ(c.run.got_extension, (std::array<std::uint8_t, 6>{1, 0, 0, 0, 0, 1}));
}

TEST(PartialFiles, SaveFindRemove) {
  HelperFixture f;
  Context& c = f.t.ctx;
  f.dir.mkdir("in");
  std::string list = f.dir / "in/00010002.Z";
  std::string inbound = f.dir.path() + "/in/";
  f.dir.write("in/SVa00001", "part one");
  f.dir.write("in/VerOzUVE.001", "older");  // taken: the next number is used
  save_partial_file(c, list, "file.zip", f.dir / "in/SVa00001", inbound, "1000 16612256300");
  EXPECT_FALSE(f.exists("in/SVa00001"));
  EXPECT_EQ(f.dir.read("in/VerOzUVE.002"), "part one");
  EXPECT_EQ(f.dir.read("in/00010002.Z"), "file.zip VerOzUVE.002 1000 16612256300\n");

  std::string local;
  // Names compare without regard to case, but the number text must be equal in full: 1661225630 is
  // refused although it begins the stored 16612256300.
  EXPECT_TRUE(find_partial_file(c, list, "FILE.ZIP", "1000 16612256300", local));
  EXPECT_EQ(local, "VerOzUVE.002");
  EXPECT_FALSE(find_partial_file(c, list, "file.zip", "1001 16612256300", local));
  EXPECT_FALSE(find_partial_file(c, list, "file.zip", "1000 1661225630", local));
  EXPECT_FALSE(find_partial_file(c, list, "other", "1000 16612256300", local));

  // With its last entry gone, the list itself is deleted rather than left empty.
  remove_list_entries(c, list, "FILE.zip");
  EXPECT_FALSE(f.exists("in/00010002.Z"));
  EXPECT_FALSE(f.exists("in/00010002.TMP"));
  remove_list_entries(c, list, "file.zip");  // no list: nothing happens

  c.log.log_text.clear();
  EXPECT_FALSE(find_partial_file(c, list, "file.zip", "1", local));
  EXPECT_EQ(c.log.log_text.rfind("!Error 2, Can't Open ", 0), 0u);
}

// The list is a file that a remote's names reach: a name with blanks or a line break is
// one word of text, and a line that names anything but a kept partial file of ours never
// becomes a path.
TEST(PartialFiles, RemoteNamesStayTextAndOnlyOurNamesAreUsed) {
  HelperFixture f;
  Context& c = f.t.ctx;
  f.dir.mkdir("in");
  std::string list = f.dir / "in/x.Z";
  f.dir.write("in/SVa00001", "p");
  std::string evil = "my file\nforged ../../etc/passwd 5 5";
  save_partial_file(c, list, evil, f.dir / "in/SVa00001", f.dir.path() + "/in/", "5 5");
  EXPECT_EQ(f.dir.read("in/x.Z"), "my_file_forged_../../etc/passwd_5_5 VerOzUVE.001 5 5\n");
  std::string local;
  // The lookup has to fold blanks and line breaks as saving did, or the raw name would miss its
  // entry.
  EXPECT_TRUE(find_partial_file(c, list, evil, "5 5", local));
  EXPECT_EQ(local, "VerOzUVE.001");
  EXPECT_FALSE(find_partial_file(c, list, "forged", "5 5", local));

  std::string long_name(150, 'n');
  f.dir.write("in/y.Z",
              "a ../../etc/passwd 7 7\n"
              "a VerOzUVE.00x 7 7\n" +
              long_name + " VerOzUVE.004 7 7\n"
              "b VerOzUVE.003 7 7\n");
  EXPECT_FALSE(find_partial_file(c, f.dir / "in/y.Z", "a", "7 7", local));
  ASSERT_TRUE(find_partial_file(c, f.dir / "in/y.Z", long_name, "7 7", local));
  EXPECT_EQ(local, "VerOzUVE.004");
  // Reading whole lines: the tail of a long line is no line of its own.
  EXPECT_FALSE(find_partial_file(c, f.dir / "in/y.Z", std::string(86, 'n'), "7 7", local));

  // The rewrite goes through the synced atomic replacement: a link planted under a
  // temporary name beside the list is neither followed nor left behind.
  f.dir.write("victim", "keep");
  ASSERT_EQ(::symlink((f.dir / "victim").c_str(), (f.dir / "in/y.TMP").c_str()), 0);
  // Both lines for a go, even though the lookup refuses them, and the other entries keep their
  // order.
  remove_list_entries(c, f.dir / "in/y.Z", "a");
  EXPECT_EQ(f.dir.read("in/y.Z"), long_name + " VerOzUVE.004 7 7\nb VerOzUVE.003 7 7\n");
  EXPECT_EQ(f.dir.read("victim"), "keep");
  int entries = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(f.dir / "in")) ++entries;
  EXPECT_EQ(entries, 4);  // x.Z, y.Z, y.TMP and the kept partial file
}

// A kept file with no list entry could not be found again, so it is removed under its new name as
// well. Error 2 comes from the missing directory nodir.
TEST(PartialFiles, AListThatCannotBeWrittenDeletesTheMovedFile) {
  HelperFixture f;
  Context& c = f.t.ctx;
  f.dir.mkdir("in");
  f.dir.write("in/SVa00001", "p");
  save_partial_file(c, f.dir / "nodir/x.Z", "f", f.dir / "in/SVa00001", f.dir.path() + "/in/", "1 1");
  EXPECT_FALSE(f.exists("in/SVa00001"));
  EXPECT_FALSE(f.exists("in/VerOzUVE.001"));
  EXPECT_EQ(c.log.log_text.rfind("!Error 2, Can't Open ", 0), 0u);
}

}  // namespace
}  // namespace sv
