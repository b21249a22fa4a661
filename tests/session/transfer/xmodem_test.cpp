/*
 * Checks the Xmodem, SEAlink and Telink transfers at three levels. Block building, name conversion
 * and window size are tested as plain functions. Next, a scripted sender or receiver sits inside
 * the line driver and answers each byte as it is written, which brings up frames our own ends
 * don't produce. Last, two real ends run against each other, the receiver on its own thread, first
 * over a clean line and then over a damaged one. Results are judged by the files left in a
 * temporary directory, the return codes and the log text.
 */
#include "session/transfer/xmodem.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <random>
#include <thread>

#include "core/checksums.h"
#include "core/context.h"
#include "core/file_helpers.h"
#include "core/line/serial.h"
#include "core/log/log.h"
#include "core/remote_input.h"
#include "platform/fossil_memory.h"
#include "session/transfer/xmodem_block.h"
#include "svutil/language_compiler.h"
#include "tests/support/test_context.h"
#include "tests/support/threaded_line.h"

namespace sv {
namespace {

using namespace xmodem;
using Bytes = std::vector<std::uint8_t>;
namespace fs = std::filesystem;

void load_messages(Context& ctx) {
  // The language source is compiled once, on the first call, and each later End installs the same
  // data. Initialization of a function's static is thread-safe.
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

// The same size and seed give the same bytes on every run, so a failure can be repeated.
std::string random_bytes(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(rng());
  return s;
}

// Two file contents compared without printing them.
::testing::AssertionResult same(const std::string& got, const std::string& want) {
  if (got == want) return ::testing::AssertionSuccess();
  // Ends as the length of the common start. When one content is a prefix of the other, this is the
  // length of the shorter one.
  std::size_t at = 0;
  while (at < got.size() && at < want.size() && got[at] == want[at]) ++at;
  return ::testing::AssertionFailure() << "got " << got.size() << " bytes, want " << want.size() << ", first difference at "
                                       << at;
}

// Sorted, because a directory is listed in no particular order and the tests compare whole lists.
std::vector<std::string> entries(const std::string& dir) {
  std::vector<std::string> v;
  for (const auto& e : fs::directory_iterator(dir)) v.push_back(e.path().filename().string());
  std::sort(v.begin(), v.end());
  return v;
}

// One end with its own context and a clock that runs faster than real time.
struct End {
  explicit End(int factor = 5) : clock(factor), env(Environment::from_list({})), ctx(clock, env, runner, out) {
    load_messages(ctx);
    ctx.run.current_rate = 115200;
    ctx.run.short_version_text = "SV 2.60";
    ctx.settings.flow_control = 0;
  }
  // The backend must be in place before fossil_init opens the port. Settings that a test needs
  // from the start are made before calling this.
  void attach(std::unique_ptr<FossilBackend> b) {
    ctx.serial.driver.attach(std::move(b));
    fossil_init(ctx, 0, 6000);
    fossil_get_info(ctx);
  }
  // The order of these members matters: ctx is built from the four above it, so it must be
  // declared last, and it is then also destroyed first.
  test::ScaledClock clock;
  Environment env;
  FakeProcessRunner runner;
  MemoryConsoleOut out;
  Context ctx;
};

// ---- blocks, header, names, window ----

TEST(XmodemBlocks, TelinkDateWordsGiveThatLocalMoment) {
  // The DOS words split into bit fields: 0x528F is 10, 20 and 15 double seconds, so 10:20:30, and
  // 0x1EA5 is 15 years after 1980, month 5, day 5. In tm the year counts from 1900 and the month
  // from 0.
  std::tm tm{};
  tm.tm_year = 95;
  tm.tm_mon = 4;
  tm.tm_mday = 5;
  tm.tm_hour = 10;
  tm.tm_min = 20;
  tm.tm_sec = 30;
  // Lets mktime decide whether summer time applied at that moment.
  tm.tm_isdst = -1;
  const std::int64_t want = std::mktime(&tm);
  EXPECT_EQ(dos_time_to_unix(0x528F, 0x1EA5), want);

  Block b{};
  HeaderFields f;
  f.size = 5000;
  f.dos_time = 0x528F;
  f.dos_date = 0x1EA5;
  f.name = "FILE.ZIP";
  f.program = "SV 2.60 and a long tail";
  build_header_block(b, SYN, f);
  // 3 bytes of frame start, 128 of data and one sum byte make 132. With the two CRC bytes, as in
  // the SOH header below, it is 133.
  EXPECT_EQ(seal_block(b, true), 132u);  // a SYN block always carries the sum
  // The header fields start after the start byte, the number and its complement, hence the offset
  // of 3.
  HeaderInfo h = parse_header_block(b.data() + 3, SYN);
  EXPECT_EQ(h.size, 5000);
  EXPECT_EQ(h.file_time, want);
  EXPECT_EQ(h.name, "FILE.ZIP");  // the blank padding ends it
  EXPECT_EQ(h.program, "SV 2.60 and a ");  // 14 characters go out
  EXPECT_TRUE(h.resync);

  // An SOH header carries the time as Unix seconds, so it comes back without the conversion
  // through DOS words and local time.
  f.file_time = 0x7FFF0000;
  f.overdrive = true;
  build_header_block(b, SOH, f);
  EXPECT_EQ(seal_block(b, true), 133u);
  h = parse_header_block(b.data() + 3, SOH);
  EXPECT_EQ(h.file_time, 0x7FFF0000);
  EXPECT_TRUE(h.overdrive);
  EXPECT_EQ(b[3 + 42], 1);
}

TEST(XmodemBlocks, ResyncRequestCarriesDigitsAndTheirCrcLowFirst) {
  Bytes r = resync_request(11);
  const std::uint8_t digits[] = {'1', '1'};
  // The CRC covers the two digits only, not the SYN before them or the ETX after them.
  std::uint16_t c = compute_crc16_xmodem(digits, 2);
  EXPECT_EQ(r, (Bytes{SYN, '1', '1', ETX, static_cast<std::uint8_t>(c), static_cast<std::uint8_t>(c >> 8)}));
}

TEST(XmodemNames, ExchangeFormAndBack) {
  struct Case {
    const char* file;
    const char* eleven;
    const char* back;
  } cases[] = {
      {"readme", "README     ", "README."},
      {"files.req", "FILES   REQ", "FILES.REQ"},
      {"/var/spool/0000fffe.mo1", "0000FFFEMO1", "0000FFFE.MO1"},
      {"a-very-long-name.tar.gz", "A-VERY-LTAR", "A-VERY-L.TAR"},
      {"with blank.t x", "WITH_BLAT_X", "WITH_BLA.T_X"},
      {"", "           ", "."},
  };
  // The exchange form is 8 and 3 characters, upper case, padded with blanks and without a dot. The
  // directory is dropped, blanks within become underscores, and the extension is what follows the
  // first dot, so .tar.gz gives TAR. The way back puts the dot in even when the extension is
  // blank.
  for (const Case& c : cases) {
    EXPECT_EQ(exchange_name_of(c.file), c.eleven) << c.file;
    EXPECT_EQ(file_name_of_exchange(c.eleven), c.back) << c.file;
  }
}

TEST(XmodemWindow, FromTheRateWithItsCaps) {
  struct Case {
    std::uint32_t rate;
    bool small;
    int window;
  } cases[] = {{300, false, 2}, {600, false, 1}, {2400, false, 6}, {38400, false, 96},
               {38400, true, 6}, {115200, false, 288}, {2'000'000, false, 2000}};
  // The values fit rate / 400: 2400 gives 6 and 115200 gives 288. 300 would give 0 and gets 2,
  // 2000000 would give 5000 and is capped at 2000, and the small window stops at 6.
  for (const Case& c : cases) EXPECT_EQ(sealink_window_size(c.rate, c.small), c.window) << c.rate;
}

// ---- a scripted sender, for what our own sender never sends ----

Bytes data_block(std::uint8_t number, const std::string& data, bool crc = true) {
  Block b{};
  // Filling with SUB first leaves short data padded to 128 bytes. Longer data must be split by the
  // caller, since it is copied whole.
  b.fill(SUB);
  b[0] = SOH;
  b[1] = number;
  // The receiver accepts a number only together with its complement.
  b[2] = static_cast<std::uint8_t>(~number);
  std::copy(data.begin(), data.end(), b.begin() + 3);
  std::size_t n = seal_block(b, crc);
  return Bytes(b.begin(), b.begin() + static_cast<std::ptrdiff_t>(n));
}

// Builds a proper header and then overwrites its name field, so that raw bytes such as slashes or
// control characters reach the receiver as given. Sealing comes last because the check bytes must
// cover the changed name.
Bytes header_block(std::uint8_t kind, const std::string& raw_name, std::int64_t size, std::int64_t time = 1'000'000'000) {
  Block b{};
  HeaderFields f;
  f.size = size;
  f.file_time = time;
  f.program = "Hostile";
  f.resync = false;
  build_header_block(b, kind, f);
  // The name field as the remote fills it, byte for byte.
  std::fill(b.begin() + 3 + 8, b.begin() + 3 + 24, kind == SYN ? ' ' : 0);
  // The field takes 16 bytes, so the 300-character name used below arrives as its first 16.
  std::copy_n(raw_name.begin(), std::min<std::size_t>(raw_name.size(), 16), b.begin() + 3 + 8);
  std::size_t n = seal_block(b, true);
  return Bytes(b.begin(), b.begin() + static_cast<std::ptrdiff_t>(n));
}

// Plays a sender inside the line: an optional name exchange, then frames sent one per
// acknowledgement (a refusal sends the current one again), then EOT at the next request.
class ScriptedSender final : public FossilBackend {
 public:
  ScriptedSender(std::vector<Bytes> frames, std::optional<std::string> exchange = std::nullopt)
      : frames_(std::move(frames)), exchange_(std::move(exchange)) {
    // No exchange at all skips straight to the frames. An exchange with an empty string is
    // something else: it starts in kName and answers with SUB at once.
    if (!exchange_) step_ = kFile;
  }
  bool open(Clock&, std::string&) override { return true; }
  void close() override {}
  std::size_t read(std::uint8_t* buf, std::size_t n) override {
    // out_ only grows and sent_ marks how much of it has been read, so sent_ can't pass its size.
    // With nothing queued the result is 0 bytes.
    std::size_t k = std::min(n, out_.size() - sent_);
    std::copy_n(out_.begin() + static_cast<std::ptrdiff_t>(sent_), k, buf);
    sent_ += k;
    return k;
  }
  std::size_t write(const std::uint8_t* buf, std::size_t n) override {
    // Replies are queued while the receiver is still writing, so both sides run on one thread and
    // the order of events is the same on every run.
    for (std::size_t i = 0; i < n; ++i) react(buf[i]);
    return n;
  }
  bool carrier() override { return true; }
  std::string name() const override { return "scripted"; }
  bool done() const { return step_ == kDone; }
  // A refusal moves on to the next frame (frames written for a receiver that refuses).
  bool refusal_moves_on = false;

 private:
  void put(const Bytes& b) { out_.insert(out_.end(), b.begin(), b.end()); }
  void react(std::uint8_t b) {
    // The number and complement after an acknowledgement must be swallowed, since they can look
    // like commands: the number 67 is 'C' and 21 is NAK.
    if (skip_ > 0) {
      --skip_;
      return;
    }
    switch (step_) {
      case kName:
        // The first character follows the ACK directly. After that each ACK from the receiver
        // releases one more, so an 11-character name takes 11 of them before SUB is sent.
        if (b == NAK) {
          put({ACK});
          at_ = 0;
          if (!exchange_->empty()) put({static_cast<std::uint8_t>((*exchange_)[at_++])});
          else put({SUB});
          step_ = exchange_->empty() ? kSum : kChars;
        }
        return;
      case kChars:
        if (b != ACK) return;
        if (at_ < exchange_->size()) put({static_cast<std::uint8_t>((*exchange_)[at_++])});
        else {
          put({SUB});
          step_ = kSum;
        }
        return;
      // Whatever byte comes here is taken as the receiver's checksum of the name and accepted
      // without comparing it.
      case kSum:
        put({ACK});
        step_ = kFile;
        return;
      case kFile:
        // The current frame stays put until it is acknowledged. With refusal_moves_on the opening
        // request has to be 'C', because a NAK would already skip frame 0.
        if (b == ACK || (b == NAK && refusal_moves_on)) {
          // Under SEAlink the number and its complement follow.
          if (sealink_) skip_ = 2;
          if (current_ < frames_.size()) ++current_;
          // The EOT is normally the last of the frames. Once it is acknowledged nothing more is
          // sent until the receiver asks for another file.
          if (current_ == frames_.size()) {
            step_ = kEnd;
            return;
          }
          put(frames_[current_]);
        } else if (b == 'C' || b == NAK) {
          if (sealink_ && b == NAK) skip_ = 2;
          if (current_ < frames_.size()) put(frames_[current_]);
          // Set only after the header has been sent, because the NAK that asks for the header
          // comes without a number. From here on the receiver's ACK and NAK are expected to bring
          // two more bytes.
          if (!frames_.empty() && frames_[0][0] == SOH && frames_[0][1] == 0) sealink_ = true;
        }
        return;
      case kEnd:
        // The request for a further file is answered with a bare EOT, which the receiver reports
        // as no file. The batch tests therefore expect kXmodemNoFile after a file that arrived
        // well.
        if (b == 'C' || b == NAK) {
          put({EOT});
          step_ = kDone;
        }
        return;
      case kDone: return;
    }
  }

  std::vector<Bytes> frames_;
  std::optional<std::string> exchange_;
  enum { kName, kChars, kSum, kFile, kEnd, kDone } step_ = kName;
  // current_ is the frame to send or repeat, at_ the next character of the exchanged name.
  std::size_t current_ = 0, at_ = 0;
  int skip_ = 0;
  bool sealink_ = false;
  Bytes out_;
  std::size_t sent_ = 0;
};

// Each receive or batch call is a new session with its own End, while the directory stays, so a
// second call meets the files of the first. The log adds up over the calls, but files holds only
// what the last one received.
class XmodemReceiveScripted : public ::testing::Test {
 protected:
  void SetUp() override {
    dir.mkdir("in");
    dir.mkdir("hold");
  }
  int receive(std::vector<Bytes> frames, const char* name = nullptr, bool refusal_moves_on = false) {
    End e;
    auto sender = std::make_unique<ScriptedSender>(std::move(frames));
    // Has to be set before attach, which takes the sender away.
    sender->refusal_moves_on = refusal_moves_on;
    e.attach(std::move(sender));
    XmodemSession x;
    x.show_progress = false;
    int r = xmodem_receive(e.ctx, x, dir / "in/", name);
    log += e.out.out;
    files = x.received_files;
    return r;
  }
  int batch(std::vector<Bytes> frames, const std::string& exchanged, int task = 1) {
    End e;
    // Turning SEAlink off makes batch_receive get the name through the exchange that the script
    // plays.
    e.ctx.settings.no_sealink = 1;
    e.ctx.run.task_number = static_cast<std::int16_t>(task);
    e.attach(std::make_unique<ScriptedSender>(std::move(frames), exchanged));
    XmodemSession x;
    x.show_progress = false;
    int r = batch_receive(e.ctx, x, dir / "in/");
    log += e.out.out;
    files = x.received_files;
    return r;
  }
  test::TempDir dir;
  std::string log;
  std::vector<std::string> files;
};

TEST_F(XmodemReceiveScripted, EotFirstIsNoFileAndWritesNothing) {
  EXPECT_EQ(receive({Bytes{EOT}}), kXmodemNoFile);
  EXPECT_TRUE(entries(dir / "in").empty());
}

TEST_F(XmodemReceiveScripted, WithoutHeaderOrNameTheFileIsBadFileThenItsDuplicate) {
  // 100 bytes travel in a block of 128, so 28 bytes of padding are kept.
  const std::string data(100, 'x');
  ASSERT_EQ(receive({data_block(1, data), Bytes{EOT}}), kXmodemOk) << log;
  ASSERT_EQ(receive({data_block(1, data), Bytes{EOT}}), kXmodemOk) << log;
  EXPECT_EQ(entries(dir / "in"), (std::vector<std::string>{"BAD_FILE.000", "BAD_FILE.001"}));
  // No size came: the padding stays, as plain Xmodem has it.
  EXPECT_EQ(dir.read("in/BAD_FILE.000"), data + std::string(28, '\x1a'));
  EXPECT_NE(log.find("Dupe file renamed: " + (dir / "in/") + "BAD_FILE.001"), std::string::npos) << log;
}

TEST_F(XmodemReceiveScripted, TheCallersNameWinsOverTheHeaders) {
  // The given name replaces only the name of the header. Its size still applies and cuts the block
  // of 128 bytes to "abc".
  ASSERT_EQ(receive({header_block(SOH, "HEADER.TXT", 3), data_block(1, "abc"), Bytes{EOT}}, "BATCH.TXT"), kXmodemOk);
  EXPECT_EQ(entries(dir / "in"), std::vector<std::string>{"BATCH.TXT"});
  EXPECT_EQ(dir.read("in/BATCH.TXT"), "abc");
}

TEST_F(XmodemReceiveScripted, SizeFromTheHeaderCutsThePaddingAndTheTimeIsKept) {
  const std::string data = random_bytes(5000, 3);
  std::vector<Bytes> frames{header_block(SOH, "FIVE.BIN", 5000, 1'200'000'000)};
  // 39 blocks hold 4992 bytes and the 40th the last 8, so 120 bytes of padding have to go.
  for (int i = 0; i < 40; ++i) frames.push_back(data_block(static_cast<std::uint8_t>(i + 1), data.substr(i * 128, 128)));
  frames.push_back(Bytes{EOT});
  ASSERT_EQ(receive(frames), kXmodemOk) << log;
  EXPECT_TRUE(same(dir.read("in/FIVE.BIN"), data));
  struct stat st{};
  ASSERT_EQ(::stat((dir / "in/FIVE.BIN").c_str(), &st), 0);
  EXPECT_EQ(st.st_mtime, 1'200'000'000);
  EXPECT_NE(log.find("Rcv 40 blks of FIVE.BIN from Hostile (5000 bytes)."), std::string::npos) << log;
}

TEST_F(XmodemReceiveScripted, AnEarlyEotIsRefusedUntilTheLastBlockCame) {
  // The sender's EOT overtakes block 2: the file is not ended one block short.
  const std::string data = random_bytes(200, 5);
  // 200 bytes need two blocks. refusal_moves_on lets the NAK to the first EOT bring block 2;
  // otherwise the script would repeat that EOT.
  std::vector<Bytes> frames{header_block(SOH, "TWO.BIN", 200), data_block(1, data.substr(0, 128)), Bytes{EOT},
                            data_block(2, data.substr(128)), Bytes{EOT}};
  EXPECT_EQ(receive(frames, nullptr, true), kXmodemOk) << log;
  EXPECT_TRUE(same(dir.read("in/TWO.BIN"), data));
  EXPECT_NE(log.find("EOT not expected until block 2."), std::string::npos) << log;
}

TEST_F(XmodemReceiveScripted, NegativeSizeInTheHeaderIsRefused) {
  // The header is well formed and its check is right, so only the size of -5 can be the reason for
  // refusing it.
  Bytes bad = header_block(SOH, "NEG.BIN", -5);
  EXPECT_NE(receive({bad}), kXmodemOk);
  EXPECT_TRUE(entries(dir / "in").empty());
}

TEST_F(XmodemReceiveScripted, DuplicatesAreNamedByTheOneRule) {
  dir.write("in/FILE.ZIP", "original");
  // The last character of the name gives way to a digit, counting up past names in use: ZI1, then
  // ZI2, with ZI3 next in line. The original is left as it was.
  for (int i = 0; i < 2; ++i)
    ASSERT_EQ(receive({header_block(SOH, "FILE.ZIP", 3), data_block(1, "new"), Bytes{EOT}}), kXmodemOk) << log;
  auto taken = [&](const std::string& n) { return fs::exists(dir / ("in/" + n)); };
  EXPECT_EQ(dir.read("in/FILE.ZIP"), "original");
  EXPECT_EQ(entries(dir / "in"), (std::vector<std::string>{"FILE.ZI1", "FILE.ZI2", "FILE.ZIP"}));
  EXPECT_EQ(unique_name("FILE.ZIP", taken), std::optional<std::string>("FILE.ZI3"));
  EXPECT_NE(log.find("Dupe file renamed: " + (dir / "in/") + "FILE.ZI2"), std::string::npos) << log;
}

TEST_F(XmodemReceiveScripted, OverWriteReplacesOnlyThroughARename) {
  dir.write("in/FILE.TXT", "old contents");
  // Set up by hand because over_write must be set before the session starts, which receive()
  // offers no way to do.
  End e;
  e.ctx.settings.over_write = 1;
  e.attach(std::make_unique<ScriptedSender>(
      std::vector<Bytes>{header_block(SOH, "FILE.TXT", 3), data_block(1, "new"), Bytes{EOT}}));
  XmodemSession x;
  x.show_progress = false;
  ASSERT_EQ(xmodem_receive(e.ctx, x, dir / "in/", nullptr), kXmodemOk);
  // The one entry shows that no temporary file is left beside the replaced one.
  EXPECT_EQ(entries(dir / "in"), std::vector<std::string>{"FILE.TXT"});
  EXPECT_EQ(dir.read("in/FILE.TXT"), "new");
}

TEST_F(XmodemReceiveScripted, UnderSealinkABlockWithAnSohAtByte50IsRealigned) {
  const std::string data(128, 'd');
  // The false SOH and 49 filler bytes take up positions 0 to 49, so the real block begins at byte
  // 50. 0x55 followed by 0x55 can't pass as a number and its complement. The header frame is what
  // puts the script under SEAlink.
  Bytes shifted{SOH};
  shifted.insert(shifted.end(), 49, 0x55);  // number and complement that do not match
  Bytes real = data_block(1, data);
  shifted.insert(shifted.end(), real.begin(), real.end());
  ASSERT_EQ(receive({header_block(SOH, "ALIGN.BIN", 128), shifted, Bytes{EOT}}), kXmodemOk) << log;
  EXPECT_EQ(dir.read("in/ALIGN.BIN"), data);
  EXPECT_EQ(log.find("Junk"), std::string::npos) << log;
}

// Hostile names in a header and in the exchange: nothing leaves the inbound and nothing
// there is replaced.
TEST_F(XmodemReceiveScripted, HostileNamesStayInsideTheInboundAndReplaceNothing) {
  // One x inside the inbound and one above it: the first would be hit by a plain duplicate, the
  // second by a name that climbs out with "../x".
  dir.write("in/x", "keep");
  dir.write("x", "outside");
  const std::vector<std::string> names = {"../x", "/etc/x", "a/b", "..", "", std::string(300, 'n'),
                                          std::string("c\x01\x1b[2J\x7f"), "x"};
  for (const std::string& n : names) {
    SCOPED_TRACE(n);
    ASSERT_EQ(receive({header_block(SOH, n, 4), data_block(1, "evil"), Bytes{EOT}}), kXmodemOk) << log;
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(fs::path(files[0]).parent_path(), fs::path(dir / "in"));
    std::string t = fs::path(files[0]).filename().string();
    for (char c : t) EXPECT_FALSE(static_cast<unsigned char>(c) < 0x20 || c == 0x7F || c == '/') << t;
    // The Telink header built here has no name, so the exchanged one decides. It is cut to the 11
    // characters an exchange carries.
    ASSERT_EQ(batch({[] {
                       Block b{};
                       HeaderFields f;
                       f.size = 4;
                       build_header_block(b, SYN, f);
                       std::size_t k = seal_block(b, true);
                       return Bytes(b.begin(), b.begin() + static_cast<std::ptrdiff_t>(k));
                     }(),
                     data_block(1, "evil"), Bytes{EOT}},
                    n.substr(0, 11)),
              kXmodemNoFile)
        << log;
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(fs::path(files[0]).parent_path(), fs::path(dir / "in"));
  }
  EXPECT_EQ(dir.read("in/x"), "keep");
  EXPECT_EQ(dir.read("x"), "outside");
  EXPECT_EQ(entries(dir.path()), (std::vector<std::string>{"hold", "in", "x"}));
  // The name "a/b" must not have created a directory either.
  EXPECT_FALSE(fs::exists(dir / "in/a"));
  for (const std::string& e : entries(dir / "in")) {
    EXPECT_EQ(e.find("SV"), std::string::npos) << "left under a temporary name: " << e;
    EXPECT_TRUE(fs::is_regular_file(dir / ("in/" + e))) << e;
  }
}

// The extension REQ becomes R and the task number in two hex digits, so task 10 gives R0a and
// tasks don't share one request file.
TEST_F(XmodemReceiveScripted, ExchangedRequestFileCarriesTheTaskAndABlankExtensionLosesItsDot) {
  auto telink = [](std::int64_t size) {
    Block b{};
    HeaderFields f;
    f.size = size;
    build_header_block(b, SYN, f);
    std::size_t k = seal_block(b, true);
    return Bytes(b.begin(), b.begin() + static_cast<std::ptrdiff_t>(k));
  };
  // The sender has no second file: the next exchange ends the batch.
  ASSERT_EQ(batch({telink(2), data_block(1, "rq"), Bytes{EOT}}, "FILES   REQ", 10), kXmodemNoFile) << log;
  ASSERT_EQ(batch({telink(2), data_block(1, "rm"), Bytes{EOT}}, "README     ", 10), kXmodemNoFile) << log;
  EXPECT_EQ(entries(dir / "in"), (std::vector<std::string>{"FILES.R0a", "README"}));
  EXPECT_NE(log.find("Inbound request file FILES.REQ received as FILES.R0a."), std::string::npos) << log;
}

// A SEAlink receiver played inside the line: it takes every block, acknowledges it with
// its number, and once sends a refusal for a block far behind.
class ScriptedReceiver final : public FossilBackend {
 public:
  bool open(Clock&, std::string&) override {
    // The opening 'C' asks for blocks with a CRC, which is why write() counts on 133 bytes a
    // block.
    out_.push_back('C');
    return true;
  }
  void close() override {}
  std::size_t read(std::uint8_t* buf, std::size_t n) override {
    std::size_t k = std::min(n, out_.size() - sent_);
    std::copy_n(out_.begin() + static_cast<std::ptrdiff_t>(sent_), k, buf);
    sent_ += k;
    return k;
  }
  std::size_t write(const std::uint8_t* buf, std::size_t n) override {
    // One write may hold part of a block or several, so the bytes are collected and taken off
    // whole blocks at a time. An EOT is recognized only at the start of a frame, where it can't be
    // mistaken for data.
    in_.insert(in_.end(), buf, buf + n);
    for (;;) {
      if (in_.empty()) break;
      if (in_[0] == EOT) {
        in_.erase(in_.begin());
        ack(static_cast<std::uint8_t>(next_));
        done = true;
        continue;
      }
      if (in_[0] != SOH || in_.size() < 133) break;
      std::uint8_t number = in_[1];
      in_.erase(in_.begin(), in_.begin() + 133);
      ++blocks_received;
      // next_ goes on past 255 and only its low byte is compared, so seen keeps block 256 apart
      // from block 0. A block out of turn is counted in blocks_received but gets no
      // acknowledgement.
      if (number == static_cast<std::uint8_t>(next_)) {
        ++seen[next_];
        // 150 - 128 = 22. The refusal is queued ahead of the ACK for 150, so the sender reads it
        // first.
        if (next_ == 150) {
          // A refusal 128 blocks behind names no block the sender could mean.
          out_.push_back(NAK);
          out_.push_back(22);
          out_.push_back(static_cast<std::uint8_t>(~22));
        }
        ack(number);
        ++next_;
      }
    }
    return n;
  }
  bool carrier() override { return true; }
  std::string name() const override { return "scripted receiver"; }
  std::map<int, int> seen;  // block -> times received
  int blocks_received = 0;   // every block that came, in order or not
  bool done = false;

 private:
  void ack(std::uint8_t n) {
    out_.push_back(ACK);
    out_.push_back(n);
    out_.push_back(static_cast<std::uint8_t>(~n));
  }
  Bytes in_, out_;
  std::size_t sent_ = 0;
  int next_ = 0;
};

TEST(XmodemSendScripted, AStaleRefusalIsIgnoredAndEveryBlockGoesOnce) {
  test::TempDir dir;
  const std::string data = random_bytes(200 * 128, 4);
  dir.write("STALE.BIN", data);
  End e;
  e.ctx.run.current_rate = 4800;  // no overdrive: every block is acknowledged
  auto owned = std::make_unique<ScriptedReceiver>();
  // The driver takes the object over, so this pointer is good only as long as e, which lasts to
  // the end of the test.
  ScriptedReceiver* r = owned.get();
  e.attach(std::move(owned));
  XmodemSession x;
  x.show_progress = false;
  EXPECT_EQ(xmodem_send(e.ctx, x, dir / "STALE.BIN", nullptr), kXmodemOk) << e.out.out;
  EXPECT_TRUE(r->done);
  EXPECT_EQ(r->seen.size(), 201u);  // the header and 200 blocks
  // seen counts only blocks in turn, so this total is what reveals a block that was sent again.
  EXPECT_EQ(r->blocks_received, 201) << "the sender went back";
  for (auto [block, times] : r->seen) EXPECT_EQ(times, 1) << "block " << block;
  EXPECT_EQ(e.out.out.find("Corrected"), std::string::npos) << e.out.out;
}

// ---- two of our own ends ----

struct Pair {
  End rx, tx;
  XmodemSession xr, xs;
  // Net 999 and node 1 in hex, 03e7 and 0001, make the name of the list of partial files,
  // 03e70001.Z, that the resume tests put in the hold directory.
  NetAddress remote{2, 999, 1, 0, nullptr};
  explicit Pair(const test::TempDir& dir, std::int64_t hangup_after = -1, const FaultOptions* rxf = nullptr,
                const FaultOptions* txf = nullptr) {
    rx.ctx.settings.hold = dir / "hold/";
    rx.ctx.settings.own_addresses[0].zone = 2;
    rx.ctx.run.task_number = 1;
    test::ThreadedLineOptions lo;
    lo.hangup_after = hangup_after;
    // The first end goes to the sender and the second to the receiver. Faults are wrapped around
    // an end before it is attached, and without options the line stays undamaged. A hangup_after
    // of -1 leaves the call up.
    auto p = test::make_threaded_line_pair(lo);
    std::unique_ptr<FossilBackend> a = std::move(p.a), b = std::move(p.b);
    if (txf) a = std::make_unique<FaultInjectingBackend>(std::move(a), *txf);
    if (rxf) b = std::make_unique<FaultInjectingBackend>(std::move(b), *rxf);
    tx.attach(std::move(a));
    rx.attach(std::move(b));
    xr.show_progress = xs.show_progress = false;
    xr.remote = &remote;
  }
  std::string logs() {
    flush_pending_log(rx.ctx);
    flush_pending_log(tx.ctx);
    return "--- receiver\n" + rx.out.out + "\n--- sender\n" + tx.out.out + "\n"; }
};

// One file through our sender into our receiver.
std::pair<int, int> one_file(Pair& p, const std::string& dir_in, const std::string& path, std::uint8_t kind) {
  // Written by the receiver's thread and read only after the join, so no lock is needed.
  int received = 0;
  std::thread receiver([&] {
    received = xmodem_receive(p.rx.ctx, p.xr, dir_in, nullptr);
    // FOSSIL function 6 with 0 lowers DTR. The receiver does this at the end whatever the result,
    // the sender only when it failed.
    fossil_request(p.rx.ctx, 0x06, 0);
  });
  int sent = xmodem_send_with_header(p.tx.ctx, p.xs, path, nullptr, kind);
  if (sent != 0) fossil_request(p.tx.ctx, 0x06, 0);
  receiver.join();
  return {sent, received};
}

class XmodemOurEnds : public ::testing::Test {
 protected:
  void SetUp() override {
    dir.mkdir("in");
    dir.mkdir("send");
    dir.mkdir("hold");
  }
  test::TempDir dir;
};

TEST_F(XmodemOurEnds, SizesAcrossTheBlockWrapInEachMode) {
  struct Mode {
    const char* what;
    std::uint8_t kind;
    bool no_sealink, small_window;
    std::uint32_t rate;
  } modes[] = {{"sealink overdrive", SOH, false, false, 115200},
               {"sealink window", SOH, false, true, 4800},
               {"telink", SYN, false, false, 115200},
               {"no sealink", SOH, true, false, 2400}};
  int n = 0;
  for (const Mode& m : modes) {
    // 5000 bytes fit in 40 blocks, while 40000 need 313, more than the one-byte block number can
    // count, so it wraps. Size 0 has no data blocks at all.
    for (std::size_t size : {std::size_t{0}, std::size_t{5000}, std::size_t{40000}}) {
      SCOPED_TRACE(std::string(m.what) + " " + std::to_string(size));
      std::string name = "f" + std::to_string(n++) + ".bin";
      std::string data = random_bytes(size, static_cast<unsigned>(n));
      dir.write("send/" + name, data);
      Pair p(dir);
      // Both ends need the same settings, since each decides by its own which protocol and window
      // it uses.
      for (Context* c : {&p.rx.ctx, &p.tx.ctx}) {
        c->settings.no_sealink = m.no_sealink;
        c->settings.small_window = m.small_window;
        c->run.current_rate = m.rate;
      }
      auto [sent, received] = one_file(p, dir / "in/", dir / ("send/" + name), m.kind);
      EXPECT_EQ(sent, 0) << p.logs();
      EXPECT_EQ(received, 0) << p.logs();
      if (m.no_sealink) {
        // Plain Xmodem keeps no size: the file comes padded to whole blocks.
        std::string got = dir.read("in/" + name);
        EXPECT_TRUE(same(got.substr(0, size), data));
      } else {
        EXPECT_TRUE(same(dir.read("in/" + name), data)) << p.logs();
      }
    }
  }
}

TEST_F(XmodemOurEnds, APartialFileResumesAtAMultipleOf128AndTheSenderCountsFromThere) {
  const std::string data = random_bytes(3000, 9);
  dir.write("send/RES.BIN", data);
  struct stat st{};
  ::stat((dir / "send/RES.BIN").c_str(), &st);
  // What an earlier session kept: 1000 bytes, listed for this remote.
  dir.write("in/VerOzUVE.001", data.substr(0, 1000));
  // A line of the list has the file's name, the name of the partial file, the full size and the
  // modification time in octal. Size and time are those of the file being sent, so the entry fits
  // it.
  dir.write("hold/03e70001.Z", format("RES.BIN VerOzUVE.001 3000 %llo\n", static_cast<unsigned long long>(st.st_mtime)));
  Pair p(dir);
  auto [sent, received] = one_file(p, dir / "in/", dir / "send/RES.BIN", SOH);
  EXPECT_EQ(sent, 0) << p.logs();
  EXPECT_EQ(received, 0) << p.logs();
  EXPECT_TRUE(same(dir.read("in/RES.BIN"), data));
  EXPECT_FALSE(fs::exists(dir / "in/VerOzUVE.001"));
  // The entry goes together with the partial file once the whole file has arrived.
  EXPECT_FALSE(fs::exists(dir / "hold/03e70001.Z"));
  EXPECT_NE(p.rx.out.out.find("Synchronizing to Offset 896."), std::string::npos) << p.logs();
  EXPECT_NE(p.tx.out.out.find("Synchronizing to Offset 896."), std::string::npos) << p.logs();
  EXPECT_NE(p.tx.out.out.find("(2104 bytes)"), std::string::npos) << p.logs();
}

TEST_F(XmodemOurEnds, AResyncToBlock11RightAfterTheHeaderSendsFromOffset1280) {
  const std::string data = random_bytes(4000, 11);
  dir.write("send/R11.BIN", data);
  struct stat st{};
  ::stat((dir / "send/R11.BIN").c_str(), &st);
  // 1330 bytes hold 10 whole blocks, so block 11, at offset 10 * 128 = 1280, is asked for and 2720
  // bytes remain. The block number has two digits in this request.
  dir.write("in/VerOzUVE.002", data.substr(0, 1280 + 50));
  dir.write("hold/03e70001.Z", format("R11.BIN VerOzUVE.002 4000 %llo\n", static_cast<unsigned long long>(st.st_mtime)));
  Pair p(dir);
  auto [sent, received] = one_file(p, dir / "in/", dir / "send/R11.BIN", SOH);
  EXPECT_EQ(sent, 0) << p.logs();
  EXPECT_EQ(received, 0) << p.logs();
  EXPECT_TRUE(same(dir.read("in/R11.BIN"), data));
  EXPECT_NE(p.tx.out.out.find("Synchronizing to Offset 1280."), std::string::npos) << p.logs();
  EXPECT_NE(p.tx.out.out.find("(2720 bytes)"), std::string::npos) << p.logs();
}

TEST_F(XmodemOurEnds, AFileAlreadyHereIsNotReceivedAgainNorOpenedForWriting) {
  const std::string data = random_bytes(2000, 12);
  dir.write("send/SAME.BIN", data);
  dir.write("in/SAME.BIN", data);
  struct stat st{};
  ::stat((dir / "send/SAME.BIN").c_str(), &st);
  // Name, size and time all have to agree for the file to count as already here, so the copy gets
  // the time of the source. It is also made read-only to catch an attempt to write it.
  struct timespec times[2] = {st.st_mtim, st.st_mtim};
  ::utimensat(AT_FDCWD, (dir / "in/SAME.BIN").c_str(), times, 0);
  ::chmod((dir / "in/SAME.BIN").c_str(), 0444);
  Pair p(dir);
  auto [sent, received] = one_file(p, dir / "in/", dir / "send/SAME.BIN", SOH);
  EXPECT_EQ(sent, 0) << p.logs();
  EXPECT_EQ(received, 0) << p.logs();
  EXPECT_EQ(entries(dir / "in"), std::vector<std::string>{"SAME.BIN"});
  EXPECT_NE(p.rx.out.out.find("Already have " + (dir / "in/") + "SAME.BIN."), std::string::npos) << p.logs();
  EXPECT_NE(p.rx.out.out.find("Synchronizing to End of File."), std::string::npos) << p.logs();
}

TEST_F(XmodemOurEnds, BatchWithSealinkAndWithTheNameExchange) {
  for (bool no_sealink : {false, true}) {
    SCOPED_TRACE(no_sealink ? "exchange and telink" : "sealink");
    // The second round needs an empty inbound, or its files would meet those of the first.
    fs::remove_all(dir / "in");
    dir.mkdir("in");
    std::map<std::string, std::string> src = {{"a.pkt", random_bytes(700, 1)},
                                              {"b-long-name.bin", random_bytes(20000, 2)},
                                              {"empty", ""}};
    for (auto& [n, d] : src) dir.write("send/" + n, d);
    Pair p(dir);
    p.rx.ctx.settings.no_sealink = no_sealink;
    p.tx.ctx.settings.no_sealink = no_sealink;
    int received = 99;
    std::thread receiver([&] { received = batch_receive(p.rx.ctx, p.xr, dir / "in/"); });
    // The receiver runs one batch_receive for the whole batch, while the sender makes one call for
    // each file. The closing call with nullptr tells the receiver that no more follow; without it
    // the join would wait on a receiver still asking.
    for (auto& [n, d] : src) EXPECT_EQ(batch_send(p.tx.ctx, p.xs, (dir / ("send/" + n)).c_str()), 0) << n << p.logs();
    EXPECT_EQ(batch_send(p.tx.ctx, p.xs, nullptr), 0);
    receiver.join();
    // After a name exchange the sender's EOT comes as the answer to the next exchange.
    EXPECT_EQ(received, no_sealink ? kXmodemNoFile : kXmodemOk) << p.logs();
    EXPECT_EQ(p.xr.received_files.size(), 3u) << p.logs();
    if (!no_sealink) {
      for (auto& [n, d] : src) EXPECT_TRUE(same(dir.read("in/" + n), d)) << n;
    } else {
      // The exchange carries 8.3 names; Telink carries the size.
      EXPECT_TRUE(same(dir.read("in/A.PKT"), src["a.pkt"]));
      EXPECT_TRUE(same(dir.read("in/B-LONG-N.BIN"), src["b-long-name.bin"]));
      EXPECT_EQ(dir.read("in/EMPTY"), "");
    }
  }
}

// ---- both ends over a damaged line ----

class XmodemOverDamagedLine : public ::testing::TestWithParam<std::uint32_t> {};

TEST_P(XmodemOverDamagedLine, EveryFileArrivesIdenticalOrResumesToIdentical) {
  const std::uint32_t seed = GetParam();
  test::TempDir dir;
  dir.mkdir("in");
  dir.mkdir("send");
  dir.mkdir("hold");
  std::mt19937 rng(seed);
  std::map<std::string, std::string> source;
  std::vector<std::string> files;
  for (int i = 0; i < 2; ++i) {
    std::string name = "F" + std::to_string(i) + ".BIN";
    // F0 has 20000 to 59999 bytes and F1 from 0 to 299, so both a long file and one of a few
    // blocks are tried.
    source[name] = random_bytes(i == 1 ? rng() % 300 : 20000 + rng() % 40000, seed * 3 + static_cast<unsigned>(i));
    dir.write("send/" + name, source[name]);
    files.push_back(name);
  }
  std::string logs;
  std::vector<std::string> pending = files;
  // Up to four attempts run over the damaged line and two more over a clean one, which must finish
  // whatever is still pending.
  for (int attempt = 0; attempt < 6 && !pending.empty(); ++attempt) {
    FaultOptions rxf, txf;
    // With fewer than 50 attempts the two ends get different seeds in each of them, and the same
    // test seed repeats the same choice of faults.
    rxf.seed = seed * 100 + static_cast<std::uint32_t>(attempt);
    txf.seed = rxf.seed + 50;
    const bool damaged = attempt < 4;
    rxf.drop_ppm = damaged ? 80 : 0;
    rxf.flip_ppm = damaged ? 80 : 0;
    rxf.burst_ppm = damaged ? 10 : 0;
    rxf.stall_ppm = damaged ? 5 : 0;
    rxf.stall_ms = 3000;
    txf.flip_ppm = damaged ? 3000 : 0;
    txf.drop_ppm = damaged ? 3000 : 0;
    // Some runs lose the call in the middle of the data; the next resumes.
    std::int64_t hangup = (attempt == 0 && seed % 2 == 0) ? 5000 + static_cast<std::int64_t>(rng() % 30000) : -1;
    Pair p(dir, hangup, &rxf, &txf);
    // Every third seed runs at 2400, below overdrive speed, the others at 115200.
    for (Context* c : {&p.rx.ctx, &p.tx.ctx}) c->run.current_rate = (seed % 3 == 0) ? 2400 : 115200;
    int received = 99;
    std::thread receiver([&] {
      received = batch_receive(p.rx.ctx, p.xr, dir / "in/");
      fossil_request(p.rx.ctx, 0x06, 0);
    });
    std::vector<std::string> still;
    bool broken = false;
    for (const std::string& f : pending) {
      // After one failure the call is given up: the remaining files aren't tried but kept for the
      // next attempt.
      if (broken || batch_send(p.tx.ctx, p.xs, (dir / ("send/" + f)).c_str()) != 0) {
        broken = true;
        still.push_back(f);
      }
    }
    // The batch is closed properly only if every file went through. Otherwise the sender lowers
    // DTR, which ends the call for the receiver as well.
    if (!broken) batch_send(p.tx.ctx, p.xs, nullptr);
    else fossil_request(p.tx.ctx, 0x06, 0);
    receiver.join();
    logs += "=== attempt " + std::to_string(attempt) + "\n" + p.logs();
    std::string list = fs::exists(dir / "hold/03e70001.Z") ? dir.read("hold/03e70001.Z") : "";
    // After each attempt the inbound may hold only finished files, equal to their source, and
    // partial files that are listed. Anything else fails the test.
    for (const std::string& name : entries(dir / "in")) {
      std::string data = dir.read("in/" + name);
      if (source.count(name)) {
        EXPECT_TRUE(same(data, source[name])) << name << "\n" << logs;
      } else if (name.rfind("VerOzUVE.", 0) == 0) {
        // The blanks on both sides make sure that a whole field is matched. From there the search
        // goes back to the start of the line, whose first field names the file the part belongs
        // to.
        std::size_t at = list.find(" " + name + " ");
        ASSERT_NE(at, std::string::npos) << name << " is not listed\n" << list << logs;
        std::size_t line = list.rfind('\n', at);
        std::string owner = list.substr(line == std::string::npos ? 0 : line + 1);
        owner = owner.substr(0, owner.find(' '));
        ASSERT_TRUE(source.count(owner)) << owner;
        // A resume appends to what is kept, so one wrong byte in a partial file would stay in the
        // finished one. This is checked after every attempt, not just at the end.
        EXPECT_TRUE(same(data, source[owner].substr(0, data.size()))) << name << " is no prefix of " << owner << "\n" << logs;
      } else {
        ADD_FAILURE() << "unexpected file " << name << "\n" << logs;
      }
    }
    // A file the sender finished may still be missing at the receiver when the line
    // failed at its very end; it goes again.
    for (const std::string& f : pending)
      if (std::find(still.begin(), still.end(), f) == still.end() && !fs::exists(dir / ("in/" + f))) still.push_back(f);
    pending = still;
  }
  EXPECT_TRUE(pending.empty()) << logs;
  if (std::getenv("SV_SHOW_TRANSFER_LOGS")) std::fputs(logs.c_str(), stderr);
  for (const std::string& f : files) EXPECT_TRUE(same(dir.read("in/" + f), source[f])) << f;
}

// The end of the range is left out, so the seeds are 1 to 12. The six even ones lose the call in
// the first attempt if it carries enough bytes.
INSTANTIATE_TEST_SUITE_P(Seeds, XmodemOverDamagedLine, ::testing::Range<std::uint32_t>(1, 13));

}  // namespace
}  // namespace sv
