// The transfer progress lines in the status window and on the console: the file line and
// its estimate, the status text, the throughput line, and the console rows that follow
// the console as it scrolls.
#include "session/transfer/progress_lines.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "core/context.h"
#include "core/file_helpers.h"
#include "core/line/serial.h"
#include "platform/fossil_driver.h"
#include "core/screen/status_screen.h"
#include "core/screen/virtual_screen.h"
#include "tests/core/screen/screen_fixture.h"

namespace sv {
namespace {

// Runs each test on a context at 2400 bit/s with the status screen built. The tests read the
// screen's cells back through status_row, so they see what was drawn whether or not it has been
// flushed to the video.
class ProgressLinesTest : public test::ScreenTest {
 protected:
  ProgressLinesTest() {
    ctx().settings.task_path = dir_.path() + "/";
    ctx().run.current_rate = 2400;
    build_status_screen(ctx());
  }
  // A row of the status window from an inner column.
  std::string status_row(int row, int col, int n) {
    std::string s;
    // Row 0 is screen row 21 and inner column 0 is screen column 1, so status_row(0, 41, 8) covers
    // the same cells as video row 21 from column 42.
    for (int i = 0; i < n; ++i) s += static_cast<char>(cell_char(screen_cell(ctx(), 21 + row, 1 + col + i)));
    return s;
  }
  test::TempDir dir_;
};

TEST_F(ProgressLinesTest, TheFileLineWithItsPositionAndEstimate) {
  transfer_lines_open(ctx());
  // The name field holds 12 characters, so the extension of this name is cut off. The estimate
  // counts ten bits a byte at 95 per cent of the rate: 96000 * 10 / 2400 = 400 s, over 0.95 is 421
  // s, shown as 7:01. Half the file leaves 210 s, or 3:30.
  TransferFile f = transfer_file_begin(ctx(), TransferDirection::kSend, "LONGFILENAME.ZIP", 96000);
  EXPECT_EQ(status_row(0, 1, 48), "Send LONGFILENAME;         0/     96000b    7:01") << "96,000 bytes at 2400 bit/s";
  EXPECT_EQ(video().row_text(21, 42, 8), "    7:01") << "and flushed";
  transfer_file_update(ctx(), f, 48000);
  EXPECT_EQ(status_row(0, 19, 10), "     48000");
  EXPECT_EQ(status_row(0, 41, 8), "    3:30");

  // A receive has its own row below the send. The size needs more than 32 bits and fills all ten
  // digits of its field.
  TransferFile r = transfer_file_begin(ctx(), TransferDirection::kReceive, "A.ZIP", 4'500'000'000LL, 1000);
  EXPECT_EQ(status_row(1, 1, 40), "Recv        A.ZIP;      1000/4500000000b");
  EXPECT_EQ(status_row(1, 19, 10), "      1000") << "a resumed file starts at its position";
  transfer_file_status(ctx(), r, "%s", "Timeout");
  // The status text is padded with blanks to its 26 columns, so a shorter text leaves nothing of a
  // longer one behind.
  EXPECT_EQ(status_row(1, 49, 26), "Timeout                   ");
}

// Sizes and positions of every width from 1 to 10 digits keep the fields apart: the
// position, the size and the estimate never run into each other.
TEST_F(ProgressLinesTest, TheFieldsStayApartAtEveryWidthOfASize) {
  transfer_lines_open(ctx());
  std::int64_t size = 9;
  // The size runs 9, 99, 999 up to 9999999999. Each round begins a new file on the same row
  // without ending the last, so leftovers of the previous line would show up here too.
  for (int digits = 1; digits <= 10; ++digits, size = size * 10 + 9) {
    TransferFile f = transfer_file_begin(ctx(), TransferDirection::kSend, "big_a.bin", size);
    transfer_file_update(ctx(), f, size / 2);
    // Index i of this string is inner column i + 1: the slash at index 28 is in column 29, and the
    // status text in column 49 starts just after the string ends.
    const std::string line = status_row(0, 1, 48);
    EXPECT_EQ(line.substr(0, 18), "Send    big_a.bin;") << digits;
    EXPECT_EQ(line.substr(18, 10), format("%10lld", static_cast<long long>(size / 2))) << line;
    EXPECT_EQ(line[28], '/') << line;
    EXPECT_EQ(line.substr(29, 10), format("%10lld", static_cast<long long>(size))) << line;
    EXPECT_EQ(line[39], 'b') << line;
    EXPECT_EQ(line[40], ' ') << "a blank before the estimate: " << line;
    EXPECT_NE(line.find(':', 41), std::string::npos) << line;
    EXPECT_EQ(status_row(0, 49, 1), " ") << "the status text keeps its column";
  }
}

// On the TCP line the nominal rate says nothing: the estimate and the efficiency come
// from the bytes moved.
TEST_F(ProgressLinesTest, OnANetworkLineTheFiguresComeFromTheBytesMoved) {
  std::string error;
  ctx().serial.driver.attach(make_tcp_modem_backend("dial", error));
  ASSERT_EQ(fossil_init(ctx(), 0, 6000), 0x1954);
  // This rate is set so that using it would show: 80 MB at 115200 bit/s would take over two hours,
  // and the efficiency would be far above 100 per cent.
  ctx().run.current_rate = 115200;
  transfer_lines_open(ctx());
  TransferFile f = transfer_file_begin(ctx(), TransferDirection::kSend, "BIG.BIN", 100'000'000);
  tc_.clock.advance_ms(2000);
  transfer_file_update(ctx(), f, 20'000'000);  // 10 MB a second
  EXPECT_EQ(status_row(0, 41, 8), "    0:08") << "80 MB left at 10 MB/s, at 95 per cent";
  transfer_file_end(ctx(), f, 20'000'000);
  // The brackets hold the speed if the time were a second longer or shorter: 20000000 / 3 =
  // 6666666 and 20000000 / 1 = 20000000.
  EXPECT_EQ(ctx().log.log_text, "+CPS: 10000000 [6666666..20000000] (20000000 bytes)  Efficiency: 100%");
  fossil_deinit(ctx());
}

TEST_F(ProgressLinesTest, TheEstimateIsInSecondsAtNinetyFivePerCentOfTheLinkRate) {
  EXPECT_EQ(transfer_estimate_seconds(96000, 2400), 421);
  EXPECT_EQ(transfer_estimate_seconds(0, 2400), 0);
  EXPECT_EQ(transfer_estimate_seconds(1000, 0), 0) << "no rate, no estimate";
  // The product with ten bits a byte passes 32 bits, so the sum must be done in 64. The fraction
  // is dropped: 2506265.66 gives 2506265.
  EXPECT_EQ(transfer_estimate_seconds(8'000'000'000LL, 33600), 2'506'265);
}

TEST_F(ProgressLinesTest, TheEndOfAFileLogsItsThroughputAndClearsItsLine) {
  transfer_lines_open(ctx());
  TransferFile f = transfer_file_begin(ctx(), TransferDirection::kSend, "X.PKT", 96000);
  tc_.clock.advance_ms(10'000);
  EXPECT_EQ(transfer_file_end(ctx(), f, 96000), 10);
  // 96000 / 11 = 8727 and 96000 / 9 = 10666 are the bounds. 9600 bytes a second make 96000 bit/s,
  // 40 times the 2400 of the link.
  EXPECT_EQ(ctx().log.log_text, "+CPS: 9600 [8727..10666] (96000 bytes)  Efficiency: 4000%");
  EXPECT_EQ(status_row(0, 1, 72), std::string(72, ' '));

  // Only the bytes moved in this session count: from position 1000 to 1500 makes 500, and 5000
  // bit/s over 2400 is 208 per cent.
  TransferFile quick = transfer_file_begin(ctx(), TransferDirection::kReceive, "Y.PKT", 1500, 1000);
  EXPECT_EQ(transfer_file_end(ctx(), quick, 1500), 1);
  EXPECT_EQ(ctx().log.log_text, "+CPS: 500 [500..500] (500 bytes)  Efficiency: 208%")
      << "no measurable time counts as a second, both bounds the byte count";
  // With no rate the efficiency is reported as 0 instead of dividing by it.
  ctx().run.current_rate = 0;
  log_transfer_throughput(ctx(), 100, tc_.clock.monotonic_ms());
  EXPECT_EQ(ctx().log.log_text, "+CPS: 100 [100..100] (100 bytes)  Efficiency: 0%");
}

TEST_F(ProgressLinesTest, LogLinesKeepAPercentSignOfTheirArgumentsAndFileErrorsReportErrno) {
  // The argument must not be taken as a format a second time, or its %d would be expanded.
  log_transfer_line(ctx(), "+Received %s", "100%d.PKT");
  EXPECT_EQ(ctx().log.log_text, "+Received 100%d.PKT");
  // With errno at 0 nothing is logged and the previous log text stays. A real error is logged with
  // its number, returned and then cleared from errno.
  errno = 0;
  EXPECT_EQ(report_transfer_file_error(ctx(), "Open", "/x/y"), 0);
  EXPECT_EQ(ctx().log.log_text, "+Received 100%d.PKT");
  errno = ENOENT;
  EXPECT_EQ(report_transfer_file_error(ctx(), "Open", "/x/y"), ENOENT);
  EXPECT_EQ(ctx().log.log_text, "!Error 2, Can't Open /x/y");
  EXPECT_EQ(errno, 0);
}

// Setting mailer_mode to 0 moves the progress lines from the status window to the console. The
// base constructor has already built the status screen by then.
class ConsoleProgressTest : public ProgressLinesTest {
 protected:
  ConsoleProgressTest() { ctx().settings.mailer_mode = 0; }
};

TEST_F(ConsoleProgressTest, OnTheLastRowEveryLogLineMovesBothLinesUpDownToRowOne) {
  // Escape sequences count rows from 1 and the context from 0, so row 25 here is last_row 24, and
  // row 23 appears below as 24 in the output.
  tc_.out.write("\x1b[25;1H");
  transfer_lines_open(ctx());
  EXPECT_EQ(ctx().screen.transfer.last_row, 24);
  TransferFile f = transfer_file_begin(ctx(), TransferDirection::kSend, "A.PKT", 1000);
  EXPECT_EQ(transfer_row(ctx(), TransferDirection::kSend), 23) << "the file line scrolled up with the console";
  EXPECT_NE(tc_.out.out.find("\x1b[24;21H         0"), std::string::npos) << tc_.out.out;
  // Four log lines take the send row from 23 to 19, while the receive row goes 3, 2, 1 and then
  // stays at 1.
  ctx().screen.transfer.receive_row = 3;
  for (int i = 0; i < 4; ++i) log_transfer_line(ctx(), "+line %d", i);
  EXPECT_EQ(transfer_row(ctx(), TransferDirection::kSend), 19);
  EXPECT_EQ(transfer_row(ctx(), TransferDirection::kReceive), 1);
  transfer_file_update(ctx(), f, 500);
  EXPECT_NE(tc_.out.out.find("\x1b[20;21H       500"), std::string::npos);
}

TEST_F(ConsoleProgressTest, AwayFromTheBottomTheLinesStayAndTheLastRowFollows) {
  tc_.out.write("\x1b[5;1H");
  transfer_lines_open(ctx());
  // The cursor starts on row 4 counted from 0. The file line takes row 5 and the log goes on at
  // row 6, with room left below, so nothing scrolls.
  transfer_file_begin(ctx(), TransferDirection::kReceive, "B.PKT", 1000);
  EXPECT_EQ(transfer_row(ctx(), TransferDirection::kReceive), 5);
  EXPECT_EQ(ctx().screen.transfer.last_row, 6);
  EXPECT_EQ(ctx().screen.progress_row, 6);
  EXPECT_EQ(ctx().screen.progress_col, 0);
}

TEST_F(ConsoleProgressTest, ARemoteFileNameReachesTheConsoleAsTextOnly) {
  tc_.out.write("\x1b[5;1H");
  transfer_lines_open(ctx());
  const std::size_t from = tc_.out.out.size();
  // Each control byte, the 8-bit 0x9b included, is shown as a dot. The literal is split because
  // the 2 would otherwise be read as another hex digit of \x9b.
  TransferFile f = transfer_file_begin(ctx(), TransferDirection::kReceive, "\x1b]0;x\x07\x9b" "2J.Z", 10);
  transfer_file_status(ctx(), f, "%s", "bad\x1b[2Jname");
  const std::string shown = tc_.out.out.substr(from);
  EXPECT_NE(shown.find(".]0;x..2J.Z;"), std::string::npos) << shown;
  EXPECT_NE(shown.find("bad.[2Jname"), std::string::npos);
  EXPECT_EQ(shown.find('\x07'), std::string::npos);
  EXPECT_EQ(shown.find('\x9b'), std::string::npos);
  // ESC alone can't be ruled out, since the lines are placed with escape sequences of their own.
  // Only the pair from the name is looked for.
  EXPECT_EQ(shown.find("\x1b]"), std::string::npos);
}

TEST_F(ConsoleProgressTest, OutputThatIsNoTerminalTakesPlainLinesOnly) {
  tc_.out.set_plain(true);
  // The clearing calls are here because they too must write no escape sequence to plain output.
  clear_screen(ctx());
  transfer_lines_open(ctx());
  TransferFile f = transfer_file_begin(ctx(), TransferDirection::kReceive, "B.PKT", 100000);
  transfer_file_update(ctx(), f, 5000);
  transfer_file_status(ctx(), f, "%s", "Timeout");
  log_transfer_line(ctx(), "+one");
  log_transfer_line(ctx(), "+two");
  transfer_file_end(ctx(), f, 100000);
  clear_to_end_of_line(ctx());
  const std::string& out = tc_.out.out;
  EXPECT_EQ(out.find('\x1b'), std::string::npos) << out;
  EXPECT_NE(out.find("one"), std::string::npos);
  EXPECT_LT(out.find("one"), out.find("two"));
  EXPECT_EQ(out.find("Timeout"), std::string::npos) << "a display updated in place is no log line";
}

TEST(StdConsoleOut, IsPlainWhenStandardOutputIsAPipe) {
  // Text still buffered must reach the real output before the descriptor is swapped, or it would
  // end up in the pipe.
  std::fflush(stdout);
  const int saved = ::dup(STDOUT_FILENO);
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ::dup2(fds[1], STDOUT_FILENO);
  // The answer is kept and checked only after standard output is back, so that a failure message
  // isn't written into the pipe.
  const bool plain = StdConsoleOut().plain();
  ::dup2(saved, STDOUT_FILENO);
  ::close(saved);
  ::close(fds[0]);
  ::close(fds[1]);
  EXPECT_TRUE(plain);
}

}  // namespace
}  // namespace sv
