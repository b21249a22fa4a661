/*
 * Checks Zmodem transfers from both ends of a line. The scripted tests hand a list of offers to a
 * sender that lives inside the line: each header the receiver writes makes it queue the reply that
 * later reads return, so the whole exchange runs on one thread. Further tests join the program's
 * own sender and receiver in two threads, over a line that can damage bytes or hang up. Both kinds
 * judge a transfer by the files left in a temporary inbound, the console text and the values
 * returned.
 */
#include "session/transfer/zmodem.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <random>
#include <thread>

#include "core/context.h"
#include "core/file_helpers.h"
#include "core/line/serial.h"
#include "platform/fossil_memory.h"
#include "svutil/language_compiler.h"
#include "tests/support/hostile_names.h"
#include "tests/support/test_context.h"
#include "tests/support/threaded_line.h"

namespace sv {
namespace {

using namespace zmodem;
using Bytes = std::vector<std::uint8_t>;

// Compiles the English message source once per process and installs the result in the context
// given. Tests search the console for phrases such as "Already have", so both ends need these
// texts loaded.
void load_messages(Context& ctx) {
  static const LanguageData data = [] {
    std::ifstream in(SV_SOURCE_DIR "/svutil/lang/english.txt", std::ios::binary);
    std::string source((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    MemoryConsoleOut out;
    CompiledLanguage lang;
    compile_language_source(source, "english.txt", 0, out, lang);
    return lang.data;
  }();
  ctx.messages.install(data);
}

// The mt19937 sequence is fixed by the C++ standard, so the same size and seed give the same bytes
// on every run. Long random data also contains the control bytes Zmodem has to escape, which plain
// text would hardly exercise.
std::string random_bytes(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(rng());
  return s;
}

// Every hex header in what our receiver wrote: type and the four bytes.
struct HexScanner {
  // Keeps everything written so far, because one header may be spread over several writes; at is
  // where the next search begins.
  std::string seen;
  std::size_t at = 0;
  bool next(int& type, Header& h) {
    for (;;) {
      // The four bytes of the introducer are followed by 14 hex digits: two for the type, eight
      // for the header bytes and four for the CRC, which is not checked here. If the tail has not
      // arrived yet, at stays put and a later call finds the same header again.
      std::size_t p = seen.find("**\x18" "B", at);
      if (p == std::string::npos || p + 4 + 14 > seen.size()) return false;
      // Moved on before the digits are parsed, so that the continue below cannot meet the same
      // malformed header for ever.
      at = p + 4 + 14;
      unsigned v[5];
      if (std::sscanf(seen.substr(p + 4, 10).c_str(), "%2x%2x%2x%2x%2x", &v[0], &v[1], &v[2], &v[3], &v[4]) != 5)
        continue;
      type = static_cast<int>(v[0]);
      for (int i = 0; i < 4; ++i) h[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(v[i + 1]);
      return true;
    }
  }
};

// A Zmodem sender written for the tests: it offers the files it is given under whatever
// names the test chooses and follows the receiver's requests. It runs inside the line, so
// the receiver under test needs no second thread.
class ScriptedSender final : public FossilBackend {
 public:
  // An offer needs no file on disk, which lets a test announce names that no file system would
  // accept, such as an empty one.
  struct Offer {
    std::string name;
    std::string data;
    std::int64_t mtime = 1'000'000'000;
    std::uint8_t conversion = 0;
    std::int64_t announced = -1;  // the size the offer claims; -1: the data's own
  };
  explicit ScriptedSender(std::vector<Offer> offers) : offers_(std::move(offers)) {}
  bool open(Clock&, std::string&) override { return true; }
  void close() override {}
  // Hands out at most n queued bytes, and 0 when nothing is pending. Bytes already read stay in
  // out_, so sent_ divides what the receiver has taken from what can still be withdrawn.
  std::size_t read(std::uint8_t* buf, std::size_t n) override {
    std::size_t k = std::min(n, out_.size() - sent_);
    std::copy_n(out_.begin() + static_cast<std::ptrdiff_t>(sent_), k, buf);
    sent_ += k;
    return k;
  }
  // Replies are worked out while the receiver is still inside its own write. A test's on_position
  // therefore sees the disk exactly as it is at the moment the position is told.
  std::size_t write(const std::uint8_t* buf, std::size_t n) override {
    scan_.seen.append(reinterpret_cast<const char*>(buf), n);
    int type;
    Header h;
    while (scan_.next(type, h)) react(type, h);
    return n;
  }
  bool carrier() override { return true; }
  std::string name() const override { return "scripted"; }
  std::vector<int> answers;  // the receiver's headers, in order
  // Each position the receiver tells (ZRPOS, ZACK), as it is told.
  std::function<void(int type, std::uint32_t position)> on_position;
  // Data goes as ZCRCQ every 8th subpacket (acknowledged, nothing more), and the one
  // subpacket at this offset goes out damaged, once.
  bool ack_data = false;
  std::size_t damage_at = static_cast<std::size_t>(-1);
  // Makes the first ZRINIT draw a ZFREECNT instead of an offer. The flag clears itself, and the
  // offers then start from the ZACK that carries the answer.
  bool ask_free_space = false;
  std::uint32_t free_space_answer = 0;

 private:
  // Goes on to the next offer, or sends ZFIN when the list is used up. current_ starts at the
  // largest size_t, so adding one wraps to 0 and the first call takes offers_[0]; an empty list
  // ends the session at once.
  void offer_next() {
    if (current_ + 1 >= offers_.size()) {
      enc_.binary_header(out_, ZFIN, {});
      return;
    }
    const Offer& o = offers_[++current_];
    enc_.binary_header(out_, ZFILE, {0, 0, 0, o.conversion});
    // The file information is the name, a zero byte, the size in decimal, a space, the time in
    // octal and another zero byte. A 5-byte file x with time 8 goes out as x, NUL, "5 10", NUL.
    Bytes info(o.name.begin(), o.name.end());
    info.push_back(0);
    std::string rest = std::to_string(o.announced >= 0 ? static_cast<std::size_t>(o.announced) : o.data.size()) + " " + format("%llo", static_cast<unsigned long long>(o.mtime));
    info.insert(info.end(), rest.begin(), rest.end());
    info.push_back(0);
    enc_.subpacket(out_, info.data(), info.size(), ZCRCW);
  }
  void react(int type, const Header& h) {
    answers.push_back(type);
    if (on_position && (type == ZRPOS || type == ZACK)) on_position(type, header_position(h));
    // With ack_data a ZACK only confirms data of the running file. Going on to the switch would
    // take its position for a free space answer and offer the next file in the middle of this one.
    if (ack_data && type == ZACK) return;
    switch (type) {
      case ZRINIT:
        // The encoder may use 32-bit CRCs only when the receiver's capability flags say it can
        // check them.
        enc_.crc32_allowed = (h[ZF0] & CANFC32) != 0;
        if (ask_free_space) {
          ask_free_space = false;
          enc_.hex_header(out_, ZFREECNT, {});
          break;
        }
        offer_next();
        break;
      case ZACK:
        free_space_answer = header_position(h);
        offer_next();
        break;
      case ZSKIP:
      case ZFERR: offer_next(); break;
      case ZRPOS: {
        const std::string& d = offers_[current_].data;
        // A position past the end is cut to the size, as d.size() - pos below is unsigned and
        // would otherwise wrap to a huge length.
        std::size_t pos = std::min<std::size_t>(header_position(h), d.size());
        // What the receiver has not read yet of an earlier answer is dropped, as a
        // sender purges its output when asked for a repeat.
        out_.resize(sent_);
        enc_.binary_header(out_, ZDATA, position_header(static_cast<std::uint32_t>(pos)));
        // Runs at least once, so that an empty file also gets its closing ZCRCE subpacket, of no
        // bytes, before ZEOF.
        do {
          std::size_t n = std::min<std::size_t>(1024, d.size() - pos);
          // The subpacket that reaches the end closes the frame with ZCRCE. With ack_data, those
          // starting at 7168, 15360 and so on are ZCRCQ, which asks for an acknowledgement at
          // 8192, 16384 and so on; this needs a start that is a multiple of 1024. The others
          // stream on as ZCRCG.
          std::uint8_t end = pos + n >= d.size() ? ZCRCE : ack_data && pos % 8192 == 7168 ? ZCRCQ : ZCRCG;
          std::size_t at = out_.size();
          enc_.subpacket(out_, reinterpret_cast<const std::uint8_t*>(d.data()) + pos, n, end);
          if (pos == damage_at) {
            // Cleared at once, so that the repeat from the same offset goes out undamaged and the
            // transfer can finish.
            damage_at = static_cast<std::size_t>(-1);
            out_[at + 10] ^= 0x01;
          }
          pos += n;
        } while (pos < d.size());
        enc_.binary_header(out_, ZEOF, position_header(static_cast<std::uint32_t>(d.size())));
        break;
      }
      case ZFIN: out_.insert(out_.end(), {'O', 'O'}); break;
      default: break;
    }
  }

  std::vector<Offer> offers_;
  std::size_t current_ = static_cast<std::size_t>(-1);
  Encoder enc_;
  Bytes out_;
  std::size_t sent_ = 0;
  HexScanner scan_;
};

// Each test gets its own context, an inbound in/ that starts empty, and a canary in outside/ that
// shows whether a transfer wrote beyond the inbound.
class ZmodemReceiveScripted : public ::testing::Test {
 protected:
  void SetUp() override {
    load_messages(ctx());
    ctx().run.current_rate = 38400;
    dir_.mkdir("in");
    dir_.mkdir("outside");
    dir_.write("outside/x", "canary");
  }
  Context& ctx() { return tc_.ctx; }
  // Runs one whole session and returns the receiver's result. The driver takes ownership of the
  // sender; sender_ is a plain pointer to the one from the latest call, kept so that a test can
  // read its answers afterwards. The line has to be attached and initialised before the receiver
  // starts.
  int receive(std::vector<ScriptedSender::Offer> offers, bool ask_free_space = false) {
    auto s = std::make_unique<ScriptedSender>(std::move(offers));
    s->ask_free_space = ask_free_space;
    sender_ = s.get();
    ctx().serial.driver.attach(std::move(s));
    EXPECT_EQ(fossil_init(ctx(), 0, 6000), kDriverPresent);
    fossil_get_info(ctx());
    return zmodem_receive(ctx(), z_, dir_ / "in/", nullptr);
  }
  // Maps each name in the inbound to its contents. Looking up a missing name with [] adds an empty
  // entry, so a wrong name in a test also changes size().
  std::map<std::string, std::string> inbound() {
    std::map<std::string, std::string> m;
    for (const auto& e : std::filesystem::directory_iterator(dir_ / "in"))
      m[e.path().filename().string()] = dir_.read("in/" + e.path().filename().string());
    return m;
  }

  test::TestContext tc_;
  test::TempDir dir_;
  ZmodemSession z_;
  ScriptedSender* sender_ = nullptr;
};

TEST_F(ZmodemReceiveScripted, HostileNamesStayInsideTheInboundAndReplaceNothing) {
  dir_.write("in/victim", "old contents");
  // A link in the inbound that leads to the canary: writing to the offered name "link" without a
  // check would change the file outside.
  ASSERT_EQ(::symlink((dir_ / "outside/x").c_str(), (dir_ / "in/link").c_str()), 0);
  const std::string long_name = std::string(300, 'L') + ".pkt";
  std::vector<ScriptedSender::Offer> offers = {
      {"../x", "dotdot"},        {"/etc/x", "absolute"},     {"a/b", "nested"},
      {"..", "parent"},          {"", "empty"},              {long_name, "long"},
      {"evil\nname\x1b[2J", "controls"}, {"victim", "new contents"}, {"link", "through the link"},
  };
  EXPECT_EQ(receive(offers), 1) << tc_.out.out;
  EXPECT_EQ(dir_.read("outside/x"), "canary");
  EXPECT_FALSE(std::filesystem::exists(dir_ / "x"));
  // Two entries were there before and nine offers were made, so eleven names are expected in the
  // end.
  auto in = inbound();
  EXPECT_EQ(in["victim"], "old contents");
  EXPECT_EQ(in["x"], "dotdot");
  // Directory parts are dropped, so ../x and /etc/x both come down to x and the later one takes
  // x.001. The names .. and "" leave nothing usable and are stored as BAD_FILE with a running
  // number.
  EXPECT_EQ(in["x.001"], "absolute");
  EXPECT_EQ(in["b"], "nested");
  EXPECT_EQ(in["BAD_FILE.000"], "parent");
  EXPECT_EQ(in["BAD_FILE.001"], "empty");
  // The 300 letters are cut to 60 but the extension survives, which makes 64 characters.
  EXPECT_EQ(in[std::string(60, 'L') + ".pkt"], "long");
  EXPECT_EQ(in["evil_name_[2J"], "controls");
  EXPECT_EQ(in["victim.001"], "new contents");
  EXPECT_EQ(in["link.001"], "through the link");
  EXPECT_TRUE(std::filesystem::is_symlink(dir_ / "in/link"));
  // Nothing else: no temporary file left behind.
  EXPECT_EQ(in.size(), 11u) << [&] { std::string s; for (auto& [k, v] : in) s += k + "\n"; return s; }();
}

TEST_F(ZmodemReceiveScripted, TheHostileNameTableIsStoredByTheOneRule) {
  std::vector<ScriptedSender::Offer> offers;
  // Each offer a time of its own: the same name, size and time again is "already here".
  std::int64_t t = 1'000'000'000;
  // The contents are the offered name itself, so a stored file tells which offer it came from.
  for (const auto& h : test::kHostileNames) offers.push_back({h.offered, h.offered, ++t});
  // Both pairs keep the default time, so only the size tells the files apart: 12 and 13 bytes for
  // mail.pkt, 5 and 6 for readme. With equal sizes the second one would count as already here.
  offers.push_back({"mail.pkt", "first packet"});
  offers.push_back({"mail.pkt", "second packet"});
  offers.push_back({"readme", "first"});
  offers.push_back({"readme", "second"});
  EXPECT_EQ(receive(offers), 1) << tc_.out.out;
  EXPECT_EQ(dir_.read("outside/x"), "canary");
  auto in = inbound();
  int bad = 0;
  for (const auto& h : test::kHostileNames) {
    // Unusable names share one base name and differ by number, so they cannot be looked up by
    // their stored name; they are counted here and their numbered files checked below.
    if (std::string(h.stored) == kBadFileName) {
      ++bad;
      continue;
    }
    EXPECT_EQ(in[h.stored], h.offered) << h.stored;
  }
  EXPECT_EQ(bad, 3);
  for (const char* n : {"BAD_FILE.000", "BAD_FILE.001", "BAD_FILE.002"}) EXPECT_TRUE(in.count(n)) << n;
  EXPECT_EQ(in["mail.pkt"], "first packet");
  EXPECT_EQ(in["mai1.pkt"], "second packet");  // still a packet
  EXPECT_EQ(in["readme"], "first");
  // Here the number is appended, while mail.pkt gave up the last letter of its stem so that .pkt
  // stays at the end.
  EXPECT_EQ(in["readme.001"], "second");
  for (const auto& [name, data] : in) EXPECT_FALSE(test::has_control_byte(name)) << name;
  EXPECT_EQ(in.size(), std::size(test::kHostileNames) + 4);
}

TEST_F(ZmodemReceiveScripted, NoFileGrowsPastItsAnnouncedSize) {
  // An announced size of 0 is a real claim, unlike -1, so the first of these 20 MiB is already too
  // much.
  std::vector<ScriptedSender::Offer> offers = {{"zero.bin", std::string(20u << 20, 'z'), 1'000'000'000, 0, 0}};
  EXPECT_EQ(receive(offers), 0);
  EXPECT_TRUE(inbound().empty());
  // Less than announced is a file that broke off; more than announced is never a file.
  std::vector<ScriptedSender::Offer> more = {{"more.bin", std::string(5000, 'm'), 1'000'000'000, 0, 4000}};
  EXPECT_EQ(receive(more), 0);
  EXPECT_TRUE(inbound().empty());
}

TEST_F(ZmodemReceiveScripted, EveryPositionToldIsOnDiskWhenTold) {
  // Data is written in large blocks: still, whenever the sender is told a position (an
  // acknowledgement, or a repeat asked after a damaged subpacket past the first block),
  // the file on disk holds exactly that much.
  std::vector<ScriptedSender::Offer> offers = {{"big.bin", random_bytes(200'000, 5)}};
  // Built here and not through receive(), because these switches must be set before the sender is
  // moved into the line.
  auto s = std::make_unique<ScriptedSender>(offers);
  s->ack_data = true;
  // 70 KiB is 71680, a multiple of 1024, so one subpacket starts exactly there. As 71680 % 8192 is
  // 6144, it is not one of those that ask for an acknowledgement.
  s->damage_at = 70 * 1024;
  std::vector<std::pair<int, std::uint32_t>> told;
  s->on_position = [&](int type, std::uint32_t pos) {
    std::uintmax_t on_disk = 0;
    // The file still has a temporary name while it arrives. It is the only one in the inbound, so
    // the sum of all sizes is its size.
    for (const auto& e : std::filesystem::directory_iterator(dir_ / "in")) on_disk += e.file_size();
    EXPECT_EQ(on_disk, pos) << (type == ZACK ? "ZACK" : "ZRPOS");
    told.emplace_back(type, pos);
  };
  ctx().serial.driver.attach(std::move(s));
  ASSERT_EQ(fossil_init(ctx(), 0, 6000), kDriverPresent);
  EXPECT_EQ(zmodem_receive(ctx(), z_, dir_ / "in/", nullptr), 1) << tc_.out.out;
  EXPECT_EQ(inbound()["big.bin"], offers[0].data);
  // The repeat after the damage, and acknowledgements on either side of it.
  EXPECT_TRUE(std::count(told.begin(), told.end(), std::pair<int, std::uint32_t>{ZRPOS, 70 * 1024}));
  EXPECT_GT(std::count_if(told.begin(), told.end(), [](auto& t) { return t.first == ZACK && t.second > 100'000; }), 0);
}

TEST_F(ZmodemReceiveScripted, SameFileAgainIsSkippedRequestFilesCarryTheTask) {
  dir_.write("in/have.txt", "12345");
  struct stat st {};
  // The offer below borrows the time of the file on disk, as name, size and time must all agree
  // for it to be skipped.
  ASSERT_EQ(::stat((dir_ / "in/have.txt").c_str(), &st), 0);
  z_.session_protocols = kProtoZedZap;
  // The task number goes into the extension as two hex digits: 10 turns .REQ into .R0a.
  ctx().run.task_number = 10;
  dir_.write("in/LEFT.R0a", "an earlier list");
  std::vector<ScriptedSender::Offer> offers = {{"have.txt", "12345", st.st_mtime}, {"ABCD1234.REQ", "FILE\r\n"},
                                               {"LEFT.REQ", "AGAIN\r\n"}};
  EXPECT_EQ(receive(offers), 1);
  EXPECT_NE(tc_.out.out.find("Already have"), std::string::npos) << tc_.out.out;
  // The first answer is the ZRINIT that brought out the first offer, so the reply to have.txt is
  // the second.
  EXPECT_EQ(sender_->answers[1], ZSKIP);
  EXPECT_EQ(dir_.read("in/ABCD1234.R0a"), "FILE\r\n");
  // A list left behind under the task's name is replaced, never kept beside under another
  // task's name.
  EXPECT_EQ(dir_.read("in/LEFT.R0a"), "AGAIN\r\n");
  EXPECT_FALSE(std::filesystem::exists(dir_ / "in/LEFT.R0b"));
  EXPECT_FALSE(std::filesystem::exists(dir_ / "in/LEF1.R0a"));
  EXPECT_NE(tc_.out.out.find("Inbound request file ABCD1234.REQ received as ABCD1234.R0a."), std::string::npos);
}

TEST_F(ZmodemReceiveScripted, FreeSpaceAnswerIsBytesUpToTheLargestPosition) {
  std::vector<ScriptedSender::Offer> offers = {{"f", "x"}};
  EXPECT_EQ(receive(offers, true), 1);
  // Multiplying by 64 gives bytes. The answer travels as a header position and stops at
  // 0x7FFFFFFF, so 3 GiB free is told as 2147483647.
  std::uint64_t free_bytes = free_disk_space(dir_ / "in") * 64;
  std::uint32_t want = free_bytes > 0x7FFFFFFF ? 0x7FFFFFFFu : static_cast<std::uint32_t>(free_bytes);
  EXPECT_EQ(sender_->free_space_answer, want);
  EXPECT_GT(sender_->free_space_answer, 0u);
}

TEST_F(ZmodemReceiveScripted, AFileUnderTheTemporaryNameIsNeverOverwritten) {
  // Occupies a name of the form the receiver uses for files in progress; it has to find another
  // one and still deliver new.bin.
  dir_.write("in/SVa00000", "left by a crash");
  std::vector<ScriptedSender::Offer> offers = {{"new.bin", "fresh"}};
  EXPECT_EQ(receive(offers), 1);
  EXPECT_EQ(dir_.read("in/SVa00000"), "left by a crash");
  EXPECT_EQ(dir_.read("in/new.bin"), "fresh");
}

TEST_F(ZmodemReceiveScripted, NewlineConversionStoresCrLfAndStopsAtCtrlZ) {
  // A lone LF, a CR LF pair and a lone CR each become one CR LF. Of the 27 bytes sent, 21 are
  // stored, so with ZCNL the size on disk need not match the announced one.
  std::vector<ScriptedSender::Offer> offers = {{"t.txt", "one\ntwo\r\nthree\rfour\x1aignored", 1, ZCNL}};
  EXPECT_EQ(receive(offers), 1);
  EXPECT_EQ(dir_.read("in/t.txt"), "one\r\ntwo\r\nthree\r\nfour");
}

TEST_F(ZmodemReceiveScripted, FileTimesAreEpochSecondsWhateverTheZone) {
  const char* old = std::getenv("TZ");
  // Copied, because the pointer from getenv may no longer be valid once setenv has changed the
  // variable.
  std::string saved = old ? old : "";
  ::setenv("TZ", "Europe/Berlin", 1);
  ::tzset();
  std::vector<ScriptedSender::Offer> offers = {{"t.bin", "abc", 1'700'000'000}};
  EXPECT_EQ(receive(offers), 1);
  struct stat st {};
  ASSERT_EQ(::stat((dir_ / "in/t.bin").c_str(), &st), 0);
  // Berlin is an hour ahead of UTC at this time, so a detour through local time would show up as a
  // difference of 3600.
  EXPECT_EQ(st.st_mtime, 1'700'000'000);
  if (old) ::setenv("TZ", saved.c_str(), 1); else ::unsetenv("TZ");
  ::tzset();
}

TEST(ZmodemBlockSizes, ByRateBigBlocksReceiverBufferAndZedZip) {
  struct Case {
    std::uint32_t rate;
    bool big;
    std::uint16_t rx_buffer, protocols;
    std::size_t max;
  };
  // With big blocks the expected sizes grow by 256 for each full 300 of rate: 9599 gives 31 x 256
  // = 7936, and 9600 gives 32 x 256 = 8192, where it stops. A rate of 150 still gets 128. The
  // receiver's buffer lowers the limit but never raises it: without big blocks it stays at 1024
  // despite a buffer of 4096.
  const Case cases[] = {
      {2400, true, 0, 0, 2048},     {2400, false, 0, 0, 1024},     {14400, true, 0, 0, 8192},
      {14400, true, 0, kProtoZedZip, 1024}, {9600, true, 0, 0, 8192}, {9599, true, 0, 0, 7936},
      {300, true, 0, 0, 256},       {150, true, 0, 0, 128},        {115200, true, 4096, 0, 4096},
      {115200, false, 4096, 0, 1024},
  };
  for (const Case& c : cases)
    EXPECT_EQ(zmodem_max_block(c.rate, c.big, c.rx_buffer, c.protocols), c.max) << c.rate << " " << c.big;
}

// Two of our own ends, each in its own thread with its own context, over a locked line.
struct End {
  explicit End(int factor) : clock(factor), env(Environment::from_list({})), ctx(clock, env, runner, out) {
    load_messages(ctx);
    ctx.run.current_rate = 115200;
    ctx.settings.flow_control = 0;
  }
  void attach(std::unique_ptr<FossilBackend> b) {
    ctx.serial.driver.attach(std::move(b));
    fossil_init(ctx, 0, 6000);
    fossil_get_info(ctx);
  }
  // The context is built from references to the four members before it, so it has to stay last:
  // members are constructed in this order and destroyed in reverse.
  test::ScaledClock clock;
  Environment env;
  FakeProcessRunner runner;
  MemoryConsoleOut out;
  Context ctx;
};

constexpr int kClockFactor = 5;

struct Batch {
  int received = -1;
  std::map<std::string, int> sent;  // file name -> result
  // Today's figures of each end afterwards (both run in mailer mode).
  std::int32_t files_in = 0, bytes_in = 0, files_out = 0, bytes_out = 0;
};

// One session's Zmodem exchange: every file not yet sent goes out, the receiver takes
// them into the inbound of a mail session with this remote.
Batch run_batch(const test::TempDir& dir, const std::vector<std::string>& files, const FaultOptions* rx_faults,
                const FaultOptions* tx_faults, std::int64_t hangup_after, std::string* logs) {
  End rx(kClockFactor), tx(kClockFactor);
  rx.ctx.settings.hold = dir / "hold/";
  // Zone and remote address decide where the list of partial files goes. Net 999 is 3e7 in hex, so
  // for 2:999/1 the tests read hold/03e70001.Z.
  rx.ctx.settings.own_addresses[0].zone = 2;
  rx.ctx.run.task_number = 1;
  rx.ctx.settings.mailer_mode = tx.ctx.settings.mailer_mode = 1;
  test::ThreadedLineOptions lo;
  lo.hangup_after = hangup_after;
  auto pair = test::make_threaded_line_pair(lo);
  std::unique_ptr<FossilBackend> a = std::move(pair.a), b = std::move(pair.b);
  // Faults are set for each end separately, and a null pointer leaves that end of the line as it
  // is.
  if (tx_faults) a = std::make_unique<FaultInjectingBackend>(std::move(a), *tx_faults);
  if (rx_faults) b = std::make_unique<FaultInjectingBackend>(std::move(b), *rx_faults);
  tx.attach(std::move(a));
  rx.attach(std::move(b));
  Batch batch;
  ZmodemSession zr, zs;
  zr.session_protocols = zs.session_protocols = kProtoZedZap;
  NetAddress remote{};
  remote.zone = 2;
  remote.net = 999;
  remote.node = 1;
  // This thread alone uses rx and zr, and the main thread tx and zs. Both write to batch, but to
  // different members, and the figures of rx may be read only after the join.
  std::thread receiver([&] {
    batch.received = zmodem_receive(rx.ctx, zr, dir / "in/", &remote);
    // The session is over for the receiving side: it hangs up.
    fossil_request(rx.ctx, 0x06, 0);
  });
  int count = 0;
  for (const std::string& f : files) {
    int r = zmodem_send(tx.ctx, zs, (dir / ("send/" + f)).c_str(), nullptr, count++, 1);
    batch.sent[f] = r;
    // Files after a failed one are never tried and stay out of the map, which the caller takes as
    // still pending.
    if (r == kZmodemSendFailed) break;
  }
  // If the last file is the one that failed, the counts agree all the same, so the results are
  // looked at too. The call without a path closes the batch in order.
  if (batch.sent.size() == files.size() && std::all_of(batch.sent.begin(), batch.sent.end(), [](auto& p) { return p.second; }))
    zmodem_send(tx.ctx, zs, nullptr, nullptr, -1, 1);
  else
    fossil_request(tx.ctx, 0x06, 0);  // the session ends: the line is dropped
  receiver.join();
  batch.files_in = rx.ctx.schedule.today.files_in;
  batch.bytes_in = rx.ctx.schedule.today.bytes_in;
  batch.files_out = tx.ctx.schedule.today.files_out;
  batch.bytes_out = tx.ctx.schedule.today.bytes_out;
  if (logs) *logs += "--- receiver\n" + rx.out.out + "\n--- sender\n" + tx.out.out + "\n";
  return batch;
}

struct FaultCase {
  std::uint32_t seed;
};

class ZmodemOverDamagedLine : public ::testing::TestWithParam<std::uint32_t> {};

// Repeats the batch until nothing is pending, at most eight times. Six attempts run over a damaged
// line and the last two over a clean one, so a file still missing afterwards means that resuming
// went wrong.
TEST_P(ZmodemOverDamagedLine, EveryFileArrivesIdenticalOrResumesToIdentical) {
  const std::uint32_t seed = GetParam();
  test::TempDir dir;
  dir.mkdir("in");
  dir.mkdir("send");
  dir.mkdir("hold");
  std::mt19937 rng(seed);
  std::vector<std::string> files;
  std::map<std::string, std::string> source;
  for (int i = 0; i < 3; ++i) {
    std::string name = "f" + std::to_string(i) + ".bin";
    // The first two files have 20000 to 169999 bytes. The third has 0 to 63, so an empty file can
    // come up as well.
    std::size_t size = i == 2 ? rng() % 64 : 20000 + rng() % 150000;
    source[name] = random_bytes(size, seed * 7 + static_cast<unsigned>(i));
    dir.write("send/" + name, source[name]);
    files.push_back(name);
  }
  std::string logs;
  std::vector<std::string> pending = files;
  for (int attempt = 0; attempt < 8 && !pending.empty(); ++attempt) {
    FaultOptions rxf, txf;
    // Each attempt and each end gets its own fault pattern: seed 3, attempt 2 uses 302 for the
    // receiver and 352 for the sender.
    rxf.seed = seed * 100 + static_cast<std::uint32_t>(attempt);
    txf.seed = rxf.seed + 50;
    bool damaged = attempt < 6;
    rxf.drop_ppm = damaged ? 60 : 0;
    rxf.flip_ppm = damaged ? 60 : 0;
    rxf.burst_ppm = damaged ? 10 : 0;
    rxf.stall_ppm = damaged ? 5 : 0;
    rxf.stall_ms = 3000;
    txf.flip_ppm = damaged ? 2000 : 0;
    txf.drop_ppm = damaged ? 2000 : 0;
    // Some runs lose the call in the middle of the data.
    std::int64_t hangup = (attempt == 0 && seed % 2 == 0) ? 10000 + static_cast<std::int64_t>(rng() % 60000) : -1;
    logs += "=== attempt " + std::to_string(attempt) + "\n";
    Batch b = run_batch(dir, pending, &rxf, &txf, hangup, &logs);
    std::vector<std::string> still;
    for (const std::string& f : pending) {
      auto it = b.sent.find(f);
      // A refusal counts as done: the receiver may have stored the file although the sender saw
      // the attempt fail, and then declines it the next time.
      bool gone = it != b.sent.end() && it->second != kZmodemSendFailed;
      if (gone) {
        // Sent (or refused as already there): it is in the inbound, whole.
        EXPECT_EQ(dir.read("in/" + f), source[f]) << f << " attempt " << attempt << "\n" << logs;
      } else {
        still.push_back(f);
      }
    }
    // Whatever is in the inbound is either complete or a kept partial file that is a
    // prefix of the file it belongs to.
    std::string list = dir.read("hold/03e70001.Z");
    for (const auto& e : std::filesystem::directory_iterator(dir / "in")) {
      std::string name = e.path().filename().string();
      std::string data = dir.read("in/" + name);
      if (source.count(name)) {
        EXPECT_EQ(data, source[name]) << name << "\n" << logs;
      } else if (name.rfind("VerOzUVE.", 0) == 0) {
        // A list line starts with the real name, followed by the partial file's name between
        // spaces. The owner is found by going back to the start of that line and cutting at its
        // first space.
        std::size_t at = list.find(" " + name + " ");
        ASSERT_NE(at, std::string::npos) << name << " is not listed\n" << list << logs;
        std::string owner = list.substr(list.rfind('\n', at) == std::string::npos ? 0 : list.rfind('\n', at) + 1);
        owner = owner.substr(0, owner.find(' '));
        ASSERT_TRUE(source.count(owner)) << owner;
        EXPECT_EQ(data, source[owner].substr(0, data.size())) << name << " is no prefix of " << owner << "\n" << logs;
      } else {
        ADD_FAILURE() << "unexpected file " << name << "\n" << logs;
      }
    }
    pending = still;
  }
  EXPECT_TRUE(pending.empty()) << logs;
  if (std::getenv("SV_SHOW_TRANSFER_LOGS")) std::fputs(logs.c_str(), stderr);
  for (const std::string& f : files) EXPECT_EQ(dir.read("in/" + f), source[f]) << f;
}

// Range leaves out its end, so the seeds are 1 to 16; the eight even ones lose the call in their
// first attempt.
INSTANTIATE_TEST_SUITE_P(Seeds, ZmodemOverDamagedLine, ::testing::Range<std::uint32_t>(1, 17));

TEST(ZmodemOurOwnEnds, EveryFileIsCountedOnBothEnds) {
  test::TempDir dir;
  dir.mkdir("in");
  dir.mkdir("send");
  dir.mkdir("hold");
  dir.write("send/a.pkt", random_bytes(30000, 4));
  dir.write("send/b.zip", random_bytes(1234, 5));
  std::string logs;
  Batch b = run_batch(dir, {"a.pkt", "b.zip"}, nullptr, nullptr, -1, &logs);
  EXPECT_EQ(b.files_in, 2) << logs;
  // 30000 + 1234: file contents alone are counted, without headers or escapes.
  EXPECT_EQ(b.bytes_in, 31234);
  EXPECT_EQ(b.files_out, 2);
  EXPECT_EQ(b.bytes_out, 31234);
}

TEST(ZmodemOurOwnEnds, ResendUnderBerlinTimeIsRecognisedAsAlreadyThere) {
  const char* old = std::getenv("TZ");
  std::string saved = old ? old : "";
  ::setenv("TZ", "Europe/Berlin", 1);
  ::tzset();
  test::TempDir dir;
  dir.mkdir("in");
  dir.mkdir("send");
  dir.mkdir("hold");
  dir.write("send/mail.pkt", random_bytes(30000, 3));
  std::string logs;
  Batch first = run_batch(dir, {"mail.pkt"}, nullptr, nullptr, -1, &logs);
  EXPECT_EQ(first.sent["mail.pkt"], kZmodemSent) << logs;
  // Both ends are built anew for this batch, so the receiver can know the file only by what the
  // first one left on disk.
  Batch again = run_batch(dir, {"mail.pkt"}, nullptr, nullptr, -1, &logs);
  EXPECT_EQ(again.sent["mail.pkt"], kZmodemRefused) << logs;
  EXPECT_NE(logs.find("Already have"), std::string::npos) << logs;
  // The name the packet would have been given if it had been taken for a different file.
  EXPECT_FALSE(std::filesystem::exists(dir / "in/mai1.pkt"));
  if (old) ::setenv("TZ", saved.c_str(), 1); else ::unsetenv("TZ");
  ::tzset();
}

}  // namespace
}  // namespace sv
