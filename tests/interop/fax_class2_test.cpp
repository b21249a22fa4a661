// Class-2 fax: a scripted fax modem on a fresh pseudo-terminal plays one incoming call of
// two G3 pages made with pbmtog3. efax, an independent receiver, shows the script right;
// then the real mailer, waiting for calls on that line, answers it, and every page file
// decodes (g3topbm, fax2tiff) to exactly the source image.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "tests/interop/sv_process.h"
#include "tests/support/test_context.h"

namespace sv {
namespace {

using test::sh_quote;

// The scripted class-2 modem of the peer recipes, kept beside the tests.
const std::string kFakeFax = SV_SOURCE_DIR "/tests/interop/fixtures/fakefax2.py";

bool have(const char* program) { return ::access(program, X_OK) == 0; }

// A PBM image: its size and its rows, whatever the header's spacing.
struct Bitmap {
  int width = -1, height = -1;
  std::string bits;
  bool operator==(const Bitmap&) const = default;
};

Bitmap read_pbm(const std::string& path) {
  const std::string s = test::file_text(path);
  Bitmap b;
  if (s.size() < 2 || s[0] != 'P' || s[1] != '4') return b;
  std::size_t p = 2;
  int fields[2] = {-1, -1};
  for (int& f : fields) {
    while (p < s.size() && (std::isspace(static_cast<unsigned char>(s[p])) || s[p] == '#')) {
      if (s[p] == '#')
        while (p < s.size() && s[p] != '\n') ++p;
      else
        ++p;
    }
    f = 0;
    while (p < s.size() && std::isdigit(static_cast<unsigned char>(s[p]))) f = f * 10 + (s[p++] - '0');
  }
  ++p;  // the one blank before the rows
  b.width = fields[0];
  b.height = fields[1];
  if (p <= s.size()) b.bits = s.substr(p);
  return b;
}

class FaxClass2 : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* p : {"/usr/bin/python3", "/usr/bin/pbmtog3", "/usr/bin/g3topbm", "/usr/bin/pbmtext",
                          "/usr/bin/fax2tiff", "/usr/bin/tiffinfo", "/usr/bin/efax", "/usr/bin/efix"})
      if (!have(p)) GTEST_SKIP() << p << " is not installed";
    if (::access(kFakeFax.c_str(), R_OK) != 0) GTEST_SKIP() << "no scripted fax modem";
    // Two pages the full fax width wide, so that a round trip gives the very image back.
    for (int i = 1; i <= 2; ++i) {
      std::string text;
      for (int k = 1; k <= 12 + 4 * i; ++k)
        text += "Page " + std::to_string(i) + " line " + std::to_string(k) + ": the quick brown fox\n";
      dir_.write("src" + std::to_string(i) + ".txt", text);
      const std::string n = dir_ / ("src" + std::to_string(i));
      ASSERT_EQ(test::run_shell("pbmtext <" + sh_quote(n + ".txt") + " | pnmpad -width=1728 -halign=0 >" +
                                sh_quote(n + ".pbm") + " 2>/dev/null && pbmtog3 " + sh_quote(n + ".pbm") + " >" +
                                sh_quote(n + ".g3") + " 2>/dev/null"),
                0);
      source_[i - 1] = read_pbm(n + ".pbm");
      ASSERT_GT(source_[i - 1].height, 100);
    }
  }

  // The scripted modem on a fresh pty at dir/line; waits until the link is there.
  pid_t start_modem() {
    const std::string link = dir_ / "line";
    const pid_t pid = test::start_shell("FAX_MAX_SECONDS=90 exec timeout 100 /usr/bin/python3 " + sh_quote(kFakeFax) +
                                        " " + sh_quote(link) + " " + sh_quote(dir_ / "modem.log") + " " +
                                        sh_quote(dir_ / "src1.g3") + " " + sh_quote(dir_ / "src2.g3"));
    EXPECT_TRUE(test::within_seconds(10, [&] { return ::access(link.c_str(), F_OK) == 0; }));
    return pid;
  }

  test::TempDir dir_;
  Bitmap source_[2];
};

TEST_F(FaxClass2, TheScriptedModemIsRightByEfax) {
  const pid_t modem = start_modem();
  const int rc = test::run_shell("cd " + sh_quote(dir_.path()) + " && timeout 60 efax -d " + sh_quote(dir_ / "line") +
                                 " -o2 -r rx -v e >efax.out 2>&1");
  test::wait_status(modem);
  ASSERT_EQ(rc, 0) << dir_.read("efax.out") << dir_.read("modem.log");
  for (int i = 1; i <= 2; ++i) {
    const std::string rx = dir_ / ("rx.00" + std::to_string(i));
    ASSERT_EQ(test::run_shell("efix -i fax -o pbm " + sh_quote(rx) + " >" + sh_quote(rx + ".pbm") + " 2>/dev/null"), 0);
    EXPECT_EQ(read_pbm(rx + ".pbm"), source_[i - 1]) << "page " << i;
  }
}

TEST_F(FaxClass2, TheMailerAnswersAndEveryPageIsTheSourceImage) {
  for (const char* d : {"Inbound", "Outbound", "Nodelist", "Fax"}) dir_.mkdir(d);
  // How a sysop sets a line up for fax: the modem in class 2 by Init, FaxInDir.
  dir_.write("SORVATH.Cfg",
             "System Fax Test\nSysop Test Sysop\nAddress 2:999/9\nHold Outbound\nNetFile Inbound\n"
             "NodeList Nodelist\nStatusLog SORVATH.LOG\nLogLevel 6\nUnAttended\n"
             "Init ATZ|AT+FCLASS=2|AT+FCR=1|\nAnswer ATA|\nFaxInDir Fax\n");
  dir_.write("SORVATH.Evt", "Event All 00:00 24:00 A=5\n");
  dir_.write("Nodelist/net.txt",
             "Zone,2,Zone_Two,Here,Sysop,-Unpublished-,9600,CM\nHost,999,Net,Here,Sysop,-Unpublished-,9600,CM\n"
             ",9,Fax_Test,Here,Test_Sysop,-Unpublished-,9600,CM\n");
  ASSERT_EQ(test::run_shell(std::string(SV_BINARY_DIR) + "/make_nodelist_v6 " + sh_quote(dir_ / "Nodelist/net.txt") +
                            " " + sh_quote(dir_ / "Nodelist") + " >/dev/null 2>&1"),
            0);

  const pid_t modem = start_modem();
  test::SvProcess sv(dir_.path(), {"SORVATH_PORT1=" + (dir_ / "line")});
  const bool done = test::within_seconds(60, [&] { return sv.log().find("FAX Received") != std::string::npos; });
  test::wait_status(modem);
  const std::string log = sv.log();
  ASSERT_TRUE(done) << log << sv.screen() << dir_.read("modem.log");
  EXPECT_NE(log.find("FAX Received 2 pages."), std::string::npos) << log;
  EXPECT_NE(log.find("FAX Connect with \"+1 555 0100\"."), std::string::npos) << log;
  // A fax call is no failure.
  for (std::size_t at = 0; (at = log.find('\n', at)) != std::string::npos && at + 1 < log.size(); ++at)
    EXPECT_NE(log[at + 1], '!') << log.substr(at + 1, log.find('\n', at + 1) - at - 1);

  for (int i = 1; i <= 2; ++i) {
    const std::string page = dir_ / ("Fax/PAGE010" + std::to_string(i - 1) + ".FAX");
    ASSERT_TRUE(std::filesystem::exists(page)) << log;
    // The modem's bytes come bit-reversed into the file: least significant bit first.
    ASSERT_EQ(test::run_shell("g3topbm -reversebits -stop_error " + sh_quote(page) + " >" + sh_quote(page + ".pbm") +
                              " 2>/dev/null"),
              0);
    EXPECT_EQ(read_pbm(page + ".pbm"), source_[i - 1]) << "page " << i;
    ASSERT_EQ(test::run_shell("fax2tiff -R 196 -v -o " + sh_quote(page + ".tif") + " " + sh_quote(page) + " >" +
                              sh_quote(page + ".f2t") + " 2>&1 && tiffinfo " + sh_quote(page + ".tif") + " >" +
                              sh_quote(page + ".info") + " 2>&1"),
              0);
    const std::string f2t = dir_.read("Fax/PAGE010" + std::to_string(i - 1) + ".FAX.f2t");
    EXPECT_NE(f2t.find("\n0 total bad rows"), std::string::npos) << f2t;
    // fax2tiff counts the end-of-page codes as rows: the source's rows, and up to six more.
    const std::string info = dir_.read("Fax/PAGE010" + std::to_string(i - 1) + ".FAX.info");
    const auto at = info.find("Image Length: ");
    ASSERT_NE(at, std::string::npos) << info;
    const int rows = std::atoi(info.c_str() + at + 14);
    EXPECT_GE(rows, source_[i - 1].height);
    EXPECT_LE(rows, source_[i - 1].height + 6);
  }
}

}  // namespace
}  // namespace sv
