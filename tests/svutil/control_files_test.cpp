/*
 * Runs the control file writer on small setups in temporary directories and checks its listing and
 * the two binary files it leaves. A Node supplies directories and the basic configuration lines, a
 * test adds its own, and ctl_in makes the run. The results are then read back through the record
 * decoders or compared as hexadecimal digits at fixed offsets. Later tests cover incomplete
 * setups, odd file names, runaway includes and a file that cannot be made.
 */
#include "svutil/control_files.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include "platform/dos_path.h"
#include "tests/support/test_context.h"

namespace sv {
namespace {

std::vector<std::uint8_t> bytes_of(const std::string& s) { return {s.begin(), s.end()}; }

struct CtlRun {
  int rc;
  std::string out;
};

CtlRun ctl_in(const test::TempDir& dir, std::vector<std::string> env = {}) {
  // The writer looks for its files in the working directory unless the environment points
  // elsewhere. The old directory comes back when this goes out of scope, also before the caller
  // reads the results by full path.
  test::ScopedChdir cd(dir.path());
  MemoryConsoleOut out;
  const int rc = ctl_run(Environment::from_list(env), out);
  EXPECT_EQ(out.err, "");
  return {rc, out.out};
}

// A directory tree with the three directories the setup needs.
struct Node {
  test::TempDir dir;
  Node() {
    dir.mkdir("out");
    dir.mkdir("in");
    dir.mkdir("mail");
  }
  std::string dirs() const {
    // NetFile is given with a closing slash and NetMail without, so the listing test sees both
    // forms end in a single backslash. The / binds tighter than +, so the paths are joined first.
    return "Hold " + dir / "out" + "\nNetFile " + dir / "in" + "/\nNetMail " + dir / "mail" + "\n";
  }
  std::string base() const { return "System Test System\nSysop Test Sysop\n" + dirs(); }
};

TEST(ControlFiles, AddressesAsTheReaderStoresThem) {
  struct Case {
    const char* lines;
    std::vector<CtlAddress> want;
  };
  // The fields are zone, net, node and point. An address without a zone takes the one from the
  // Zone line, so 300/7 becomes 2:300/7 even right after an address in zone 3. With PrivateNet
  // 31999, 2:100/1.7 turns into node 7 of net 31999, and with a Boss into node 7 of net 100.
  // Addresses that do not parse use up no slot, and with none at all the first slot reads zone 1,
  // net and node -1.
  const Case cases[] = {
      {"Zone 2\nAddress 100/1\nAka 3:200/5.1\nAka 300/7\n", {{2, 100, 1, 0}, {3, 200, 5, 1}, {2, 300, 7, 0}}},
      {"PrivateNet 31999\nAddress 2:100/1.7\n", {{2, 31999, 7, 0}}},
      {"Boss 2:100/1\nBoss 100/1\nAddress 2:100/1.7\n", {{2, 100, 7, 0}}},
      {"", {{1, -1, -1, 0}}},
      {"Address nonsense\nAddress 5\nPoint 1:2/3.4\n", {{1, 2, 3, 4}}},
      // Words that only begin like a keyword are not the keyword.
      {"Addresses 1:2/3\nAka:1:5/6\n", {{1, -1, -1, 0}}},
  };
  for (const auto& c : cases) {
    Node n;
    n.dir.write("Sorvath.Cfg", n.base() + c.lines);
    ctl_in(n.dir);
    const auto prm = PrmRecord::decode(bytes_of(n.dir.read("Sorvath.Prm")));
    ASSERT_TRUE(prm) << c.lines;
    for (std::size_t i = 0; i < c.want.size(); ++i) EXPECT_EQ(prm->address[i], c.want[i]) << c.lines << i;
    // The slot after the last expected one must still be blank, which catches an address stored
    // twice or by mistake.
    EXPECT_EQ(prm->address[c.want.size()], CtlAddress{}) << c.lines;
  }
}

TEST(ControlFiles, ListingAndBothFilesOfAFullSetup) {
  Node n;
  // The configuration below names no zone for 100/1, so the zone 2 in the results can only come
  // from this event file.
  n.dir.write("Sorvath.Evt", "; events\nEvent all 0:00 24:00\nZone 2\n");
  n.dir.write("Sorvath.Cfg", n.base() + "Address 100/1\nAka 3:200/5.1\n");
  const CtlRun r = ctl_in(n.dir);
  EXPECT_EQ(r.rc, 0);
  EXPECT_EQ(r.out, "System: Test System\nSysop:  Test Sysop\nAddress 2:100/1.0\nAddress 3:200/5.1\n"
                   "Net Mailpath " + n.dir / "mail" + "\\\nNet Filepath " + n.dir / "in" + "\\\n\n"
                   "Version 16 Control file successfully written\noMMM 1.30 or above is required to use it\n\n"
                   "MAIL.SYS file successfully written\n");

  PrmRecord want;
  want.address[0] = {2, 100, 1, 0};
  want.address[1] = {3, 200, 5, 1};
  want.netmail = want.netfile = want.hold = want.system = want.sysop = true;
  const std::string prm = n.dir.read("Sorvath.Prm");
  ASSERT_EQ(prm.size(), PrmRecord::kSize);
  EXPECT_EQ(bytes_of(prm), want.encode());
  // Golden: version, then 2:100/1.0 and 3:200/5.1, then the present-marks.
  const std::string h = test::hex(bytes_of(prm));
  // Two digits make a byte and numbers are stored low byte first, so "1000" is version 16 and
  // "6400" is net 100. The 52 digits are 26 bytes: 2 for the version and 12 for each of the two
  // addresses.
  EXPECT_EQ(h.substr(0, 52), "1000" "020064000100000000000000" "0300c8000500010000000000");
  // Offsets are in bytes, hence the doubling. Three marks of four bytes stand from 576 and two
  // more from 604, which makes five for the five flags set in want. The 16 bytes between them and
  // everything from 612 on are zero.
  EXPECT_EQ(h.substr(576 * 2, 24), "010000000100000001000000");
  EXPECT_EQ(h.substr(588 * 2, 32), std::string(32, '0'));
  EXPECT_EQ(h.substr(604 * 2, 16), "0100000001000000");
  EXPECT_EQ(h.find_first_not_of('0', 612 * 2), std::string::npos);

  const std::string sys = n.dir.read("Mail.Sys");
  ASSERT_EQ(sys.size(), MailSysRecord::kSize);
  const std::string hs = test::hex(bytes_of(sys));
  EXPECT_EQ(hs.substr(0, 16), "0100000000000000");      // node of address 0, then six zeros
  // Without a length this runs to the end of the record, so it also fixes the total at 174 bytes:
  // 168 and three two-byte numbers.
  EXPECT_EQ(hs.substr(168 * 2), "64000500c800");  // net of address 0, node and net of address 1
  const auto m = MailSysRecord::decode(bytes_of(sys));
  ASSERT_TRUE(m);
  EXPECT_EQ(m->netmail, n.dir / "mail" + "\\");
  EXPECT_EQ(m->netfile, n.dir / "in" + "\\");
  EXPECT_EQ(m->node0, 1);
  EXPECT_EQ(m->net0, 100);
  EXPECT_EQ(m->node1, 5);
  EXPECT_EQ(m->net1, 200);
}

TEST(ControlFiles, IncompleteSetupWritesNothing) {
  Node n;
  // Everything is given, but the NetMail directory does not exist. That path drops out of the
  // listing and neither file is written, yet the return code stays 0.
  n.dir.write("Sorvath.Cfg", "System S\nSysop O\nHold " + n.dir / "out" + "\nNetFile " + n.dir / "in" +
                                 "\nNetMail " + n.dir / "missing" + "\nAddress 1:2/3\n");
  const CtlRun r = ctl_in(n.dir);
  EXPECT_EQ(r.rc, 0);
  EXPECT_EQ(r.out, "Directory '" + n.dir / "missing" + "' does not exist!\n"
                   "This program may fail to execute properly because of this!\n"
                   "System: S\nSysop:  O\nAddress 1:2/3.0\nNet Filepath " + n.dir / "in" + "\\\n\n"
                   "\r\nNot enough information to establish Netmail session\n");
  EXPECT_FALSE(file_exists(n.dir / "Sorvath.Prm"));
  EXPECT_FALSE(file_exists(n.dir / "Mail.Sys"));
}

TEST(ControlFiles, ZeroZoneIsReportedAndLeavesTheSetupIncomplete) {
  Node n;
  n.dir.write("Sorvath.Cfg", n.base() + "Zone 0 bad\nAddress 5/6\n");
  const CtlRun r = ctl_in(n.dir);
  EXPECT_NE(r.out.find("Illegal zone: 0 bad\n"), std::string::npos);
  EXPECT_NE(r.out.find("Not enough information"), std::string::npos);
}

TEST(ControlFiles, FilesFoundWhateverTheirCaseAndThroughSorvath) {
  Node n;
  n.dir.mkdir("cfg");
  n.dir.write("cfg/SORVATH.CFG", n.base() + "Include more.cfg\n");
  n.dir.write("cfg/More.Cfg", "Address 1:2/3\n");
  n.dir.write("cfg/SORVATH.PRM", "old");
  test::TempDir elsewhere;
  // The run starts in an empty directory, so the setup can only be found through the variable.
  // Both files then have to appear beside the configuration, not in the working directory.
  const CtlRun r = ctl_in(elsewhere, {"SORVATH=" + n.dir / "cfg"});
  EXPECT_NE(r.out.find("Address 1:2/3.0\n"), std::string::npos) << r.out;
  // The existing file is replaced under its own name, not joined by a second one.
  EXPECT_EQ(n.dir.read("cfg/SORVATH.PRM").size(), PrmRecord::kSize);
  EXPECT_FALSE(file_exists(n.dir / "cfg/Sorvath.Prm.x"));
  EXPECT_EQ(n.dir.read("cfg/Mail.Sys").size(), MailSysRecord::kSize);
}

TEST(ControlFiles, HostileFiles) {
  Node n;
  std::string many;
  for (int i = 1; i <= 20; ++i) many += "Aka 1:1/" + std::to_string(i) + "\n";
  // Includes itself, has a line far over the limit whose rest would read as a keyword,
  // and more addresses than the record holds.
  n.dir.write("Sorvath.Cfg", n.base() + "Include Sorvath.Cfg\n" + "Zone 3" + std::string(200, ' ') +
                                 "Address 9:9/9\n" + many);
  const CtlRun r = ctl_in(n.dir);
  EXPECT_NE(r.out.find("Include of Sorvath.Cfg within itself ignored\n"), std::string::npos) << r.out;
  const auto prm = PrmRecord::decode(bytes_of(n.dir.read("Sorvath.Prm")));
  ASSERT_TRUE(prm);
  // Slot 0 holds the first Aka, which shows that the 9:9/9 behind the padding was not read as an
  // address. It also shows that reading went on after the refused include.
  EXPECT_EQ(prm->address[0], (CtlAddress{1, 1, 1, 0}));
  // Aka number i lands in slot i - 1, so slot 14 holds 1:1/15.
  EXPECT_EQ(prm->address[14], (CtlAddress{1, 1, 15, 0}));
  EXPECT_EQ(r.out.find("9:9/9"), std::string::npos);
}

TEST(ControlFiles, AChainOfIncludesStopsWithAMessage) {
  Node n;
  n.dir.write("Sorvath.Cfg", n.base() + "Include c0\nAddress 1:2/3\n");
  // The chain runs from c0 to c39, and c39 names a c40 that is never made. The depth message
  // therefore has to come from the nesting, and the run must still go on to write its files.
  for (int i = 0; i < 40; ++i) n.dir.write("c" + std::to_string(i), "Include c" + std::to_string(i + 1) + "\n");
  const CtlRun r = ctl_in(n.dir);
  EXPECT_NE(r.out.find("Include nested too deeply"), std::string::npos);
  EXPECT_NE(r.out.find("MAIL.SYS file successfully written"), std::string::npos);
}

TEST(ControlFiles, UnwritableFileIsReported) {
  Node n;
  n.dir.write("Sorvath.Cfg", n.base());
  // The temporary name is taken by a directory, so the file cannot be made (as root too).
  n.dir.mkdir("Sorvath.Prm.tmp" + std::to_string(::getpid()));
  const CtlRun r = ctl_in(n.dir);
  EXPECT_EQ(r.rc, 0);
  EXPECT_TRUE(r.out.ends_with("\r\nUnable to open SORVATH.PRM\n")) << r.out;
  // A failure on the first file ends the work before the second is begun.
  EXPECT_FALSE(file_exists(n.dir / "Mail.Sys"));
}

TEST(ControlFiles, RecordsRoundTripAndRefuseOtherSizes) {
  PrmRecord p;
  // The negative net checks that the sign survives the two-byte form.
  p.address[3] = {7, -2, 3, 4};
  p.hold = true;
  EXPECT_EQ(PrmRecord::decode(p.encode())->address[3], p.address[3]);
  EXPECT_FALSE(PrmRecord::decode(std::vector<std::uint8_t>(824)));
  MailSysRecord m;
  m.netmail = std::string(200, 'x');
  const auto b = m.encode();
  ASSERT_EQ(b.size(), MailSysRecord::kSize);
  // The 200 characters are cut to 79 on the way through the record, and its size stays the same.
  EXPECT_EQ(MailSysRecord::decode(b)->netmail.size(), 79u);
  // One byte more than the 174 of a real record is enough to be refused.
  EXPECT_FALSE(MailSysRecord::decode(std::vector<std::uint8_t>(175)));
}

}  // namespace
}  // namespace sv
