// The Xmodem-family receiver of one file: the block reader (SOH and SYN blocks, CRC or
// sum, realignment under SEAlink), the receive loop with its acknowledgements and
// refusals (numbered under SEAlink, resync requests, overdrive), and what becomes of the
// file: a temporary name inside the inbound directory, a resume from the remote's
// partial-file list, "already have", the final name with duplicates renamed, or a broken
// file kept for the next session.
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "core/checksums.h"
#include "core/context.h"
#include "core/file_helpers.h"
#include "core/lang/message_ids.h"
#include "core/line/serial.h"
#include "core/log/log.h"
#include "core/mailer/statistics.h"
#include "core/remote_input.h"
#include "core/text.h"
#include "core/timers.h"
#include "platform/dos_path.h"
#include "platform/fd_io.h"
#include "platform/inbound_file.h"
#include "session/transfer/xmodem.h"
#include "session/transfer/xmodem_block.h"
#include "session/transfer/xmodem_line.h"

namespace sv {

using namespace xmodem;

namespace xmodem {

// The session flag is tested first, so the keyboard is not polled at all when the session does not
// watch it.
bool keyboard_escape(Context& ctx, const XmodemSession& x) { return x.watch_keyboard && escape_pressed(ctx) != 0; }

// Clears bit 0 of the configured flow control and leaves the other bits. In FOSSIL function 0Fh
// that bit makes the transmitter obey XON/XOFF, and here block numbers, complements and data may
// hold those byte values.
void transmit_flow_off(Context& ctx) {
  fossil_request(ctx, 0x0F, static_cast<std::uint8_t>(ctx.settings.flow_control & 0xFE));
}

// Quiet means that no byte waits at the moment of the look, so an idle line returns true at once.
// The clock and the carrier are checked after a byte was thrown away; false means the line was
// still talking when the time ran out, or the carrier dropped.
bool drain_until_quiet(Context& ctx, unsigned seconds) {
  Timer t = timer_set(ctx, seconds * 100);
  for (;;) {
    if (peek_byte(ctx) < 0) return true;
    read_byte(ctx);
    if (!carrier(ctx) || timer_expired(ctx, t)) return false;
    give_time_slice(ctx);
  }
}

// Returns without a result: sent, timed out and carrier lost all look the same to the caller.
void wait_output_sent(Context& ctx, unsigned seconds) {
  Timer t = timer_set(ctx, seconds * 100);
  while (output_pending(ctx) > 0 && carrier(ctx) && !timer_expired(ctx, t)) give_time_slice(ctx);
}

// With the display switched off only the throughput measurement is started and shown stays false.
// That flag then turns update() and status() into no-ops and makes end() finish the measurement
// instead of a display line.
void Progress::begin(TransferDirection d, const std::string& name, std::int64_t size, std::int64_t start) {
  if (!x.show_progress) {
    log_throughput(ctx, 0, 0);
    return;
  }
  if (!shown) transfer_lines_open(ctx);
  file = transfer_file_begin(ctx, d, name, size, start);
  shown = true;
}

void Progress::update(std::int64_t position) {
  if (shown) transfer_file_update(ctx, file, position);
}

void Progress::status(const std::string& text) {
  if (shown) transfer_file_status(ctx, file, "%s", text.c_str());
}

void Progress::log(const std::string& text) {
  if (x.show_progress) log_transfer_line(ctx, "%s", text.c_str());
  else log_line(ctx, "%s", text.c_str());
}

// Returns the seconds that go into the statistics. Without a display the measurement gets the
// bytes moved in this session, position less start, held at 0 or above; with one the absolute
// position is passed, because begin() was already given the start.
std::int64_t Progress::end(std::int64_t position, std::int64_t start) {
  if (!shown) return log_throughput(ctx, 1, static_cast<std::uint64_t>(std::max<std::int64_t>(position - start, 0)));
  shown = false;
  return transfer_file_end(ctx, file, position);
}

}  // namespace xmodem

namespace {

// receive_block's codes.
enum BlockCode { kEot = 1, kTelinkHeader = 2, kDataBlock = 3, kRefuse = 4, kSealinkHeader = 7, kNoAddress = -9, kEscape = -36 };

// Counts errors in a row, not per file: an accepted data block sets the counter back to 0.
constexpr int kMaxErrors = 10;
// Threshold for writing the gathered blocks: 256 full blocks of 128 bytes make 32,768.
constexpr std::size_t kWriteGather = 32768;

// The state of one incoming file. Once data flows, expected_byte is expected_block modulo 256 and
// offset is (expected_block - 1) * 128; the code that takes a block must move all three together,
// or blocks land at the wrong place.
struct Receiver {
  Receiver(Context& c, XmodemSession& s) : ctx(c), x(s), progress(c, s) {}

  Context& ctx;
  XmodemSession& x;
  Progress progress;

  // Mode.
  bool sealink = false, overdrive = false, resync = false, crc = true;
  // Once an ACK has gone out, refuse() sends NAK instead of 'C', because the choice of CRC is
  // settled by then.
  bool ack_sent = false;

  // The full block number, which does not wrap and so serves for the size and EOT checks.
  std::int64_t expected_block = 1;
  // The number as it travels on the line. It starts at 0, the number of a header block, and wraps
  // from 255 to 0 in long files.
  std::uint8_t expected_byte = 0;
  std::int64_t offset = 0;
  int errors = 0;
  // Stays -1 without a header. An EOT is then accepted at any point and no block is shortened,
  // since no expected block equals -1.
  std::int64_t total_blocks = -1;
  std::int64_t size = 0;
  std::int64_t file_time = 0;
  std::size_t data_length = kData;
  std::uint8_t block_number = 0;
  // 0 until a header was accepted, then its first byte. A nonzero value keeps a repeated header
  // from being parsed again.
  std::uint8_t header_kind = 0;
  std::uint8_t header_data[kData] = {};
  std::string file_name;  // the stored form of the header's name
  // When set, it wins over the header's name for the finished file.
  std::string caller_name;
  Block block{};

  // The file.
  std::string receive_dir;  // native, ending in '/' unless empty
  InboundDir dir;
  // Empty when no remote is known. Nothing is then resumed, and a broken file is removed instead
  // of kept.
  std::string partial_list_path;
  int fd = -1;
  std::string path;  // the name being written, inside the directory
  bool in_place = false;  // already complete here: nothing is written
  // Set when fd is a file from the partial list. It is listed already, so a new failure leaves
  // both file and entry alone.
  bool resumed_partial = false;
  // Bytes that were here before this session; they are subtracted from the transfer statistics.
  std::int64_t resume_offset = 0;

  // Identifies the same remote file across sessions by size in decimal and time in octal: size 300
  // with time 8 gives "300 10". Lists already on disk hold this form, so changing it would make
  // their entries unfindable.
  std::string key() const {
    return format("%lld %llo", static_cast<long long>(size), static_cast<unsigned long long>(file_time));
  }

  int receive_block();
  bool read_bytes(std::size_t from, std::size_t to, unsigned seconds);
  void show_error(const char* word, std::int64_t number);
  bool read_header_block();
  int open_receive_file();
  std::int64_t check_file_header();
  // Closes, renames or keeps the file by the result; the result (a failed last write
  // turns success into failure).
  int finish_receive_file(int result);
  bool write_block();
  bool flush_pending();
  // Data blocks not yet written, and where the first of them goes.
  std::vector<std::uint8_t> pending;
  std::int64_t pending_at = 0;

  void acknowledge(bool advance = true);
  int refuse();
  void send_resync_request();

  int run(bool started);
  int first_block();
  int data_blocks();
};

// Puts the same text into the log and on the progress line. Number 0 stands for a header block.
void Receiver::show_error(const char* word, std::int64_t number) {
  std::string text = format("%s %s %lld", word, ctx.msg(msg::kBlock), static_cast<long long>(number));
  log_line(ctx, ">Xmodem Error: %s", text.c_str());
  progress.status(text);
}

// The timeout applies to a single byte, not to the whole range, so a slow sender can take much
// longer. Starting at from lets the realignment keep the bytes it already moved to the front.
bool Receiver::read_bytes(std::size_t from, std::size_t to, unsigned seconds) {
  for (std::size_t i = from; i < to; ++i) {
    int c = timed_read_byte(ctx, seconds);
    if (c < 0) return false;
    block[i] = static_cast<std::uint8_t>(c);
  }
  return true;
}

// Reads one unit from the line and says what it was; it acknowledges nothing, that is left to
// first_block() and data_blocks(). A data block is left in block, with block_number and
// data_length set for the caller.
int Receiver::receive_block() {
  if (keyboard_escape(ctx, x)) {
    progress.log(ctx.msg(msg::kKeyboardEscape));
    return kEscape;
  }
  // A timeout gives a negative value, which matches none of the start bytes and ends as a refusal
  // unless more input is already waiting.
  int c = timed_read_byte(ctx, 8);
  // Limits the skipping of garbage to 60 seconds, as a line that keeps delivering noise would
  // otherwise hold the loop forever.
  Timer guard = timer_set(ctx, 6000);
  for (;;) {
    if (timer_expired(ctx, guard)) return kRefuse;
    if (c == EOT) {
      // Only once every announced block is here: an EOT that overtakes a lost last block
      // must not end the file short.
      if (total_blocks < expected_block) return kEot;
      log_msg(ctx, msg::kEOTNotExpectedUntilBlock, static_cast<long>(total_blocks));
      return kRefuse;
    }
    if (c == SYN) {
      block[0] = SYN;
      if (!read_bytes(1, 131, 5)) return kRefuse;
      // A Telink header carries block number 0 and its complement 0xFF.
      if (block[1] != 0 || block[2] != 0xFF) return kRefuse;
      int sum = timed_read_byte(ctx, 10);
      if (sum < 0) {
        show_error(ctx.msg(msg::kTimeout), 0);
        return kRefuse;
      }
      // The Telink header is checked by the sum even while crc is on, so this branch does not look
      // at the flag.
      if (static_cast<std::uint8_t>(sum) != checksum8(block.data() + 3, kData)) {
        show_error(ctx.msg(msg::kChecksum), 0);
        return kRefuse;
      }
      // A header that comes again is answered, never read again.
      if (header_kind != 0 || expected_block != 1) return kTelinkHeader;
      return read_header_block() ? kTelinkHeader : kRefuse;
    }
    if (c == SOH) {
      block[0] = SOH;
      // Number of bytes already in place. Realignment raises it above 1, and the next pass reads
      // just the rest.
      std::size_t stored = 1;
      for (;;) {
        if (!read_bytes(stored, 131, 5)) return kRefuse;
        // The number and its complement must differ in all eight bits, for example 05 and FA.
        if (static_cast<std::uint8_t>(block[1] ^ block[2]) == 0xFF) break;
        if (!sealink) {
          show_error(ctx.msg(msg::kJunkBlock), expected_block);
          return kRefuse;
        }
        // A block whose start was lost: the next SOH in it may begin the real block.
        auto at = std::find(block.begin() + 1, block.begin() + 131, SOH);
        if (at == block.begin() + 131) {
          // Throws input away for up to 30 seconds until an SOH is next. That SOH is only peeked
          // at, so the next receive_block() still finds it as its start byte.
          Timer quiet = timer_set(ctx, 3000);
          for (;;) {
            if (peek_byte(ctx) == SOH || !carrier(ctx) || timer_expired(ctx, quiet)) break;
            if (timed_read_byte(ctx, 1) < 0) break;
          }
          // What was read is no block; the refusal asks for the expected one again.
          return kRefuse;
        }
        stored = static_cast<std::size_t>(block.begin() + 131 - at);
        // Source and target may overlap, which rules out memcpy.
        std::memmove(block.data(), &*at, stored);
      }
      const std::uint8_t* data = block.data() + 3;
      // The high CRC byte, or the whole sum when crc is off.
      int b1 = timed_read_byte(ctx, 10);
      if (b1 < 0) {
        show_error(ctx.msg(msg::kTimeout), expected_block);
        return kRefuse;
      }
      if (crc) {
        std::uint16_t want = compute_crc16_xmodem(data, kData);
        if (static_cast<std::uint8_t>(b1) != (want >> 8)) {
          log_line(ctx, ">Xmodem Receive: Bad %s", "CRC");
          show_error(ctx.msg(msg::kCRC), expected_block);
          // The low CRC byte is still on its way; it is taken off the line so that it is not read
          // as the start of the next block.
          timed_read_byte(ctx, 5);
          return kRefuse;
        }
        int b2 = timed_read_byte(ctx, 10);
        if (b2 < 0) {
          log_line(ctx, ">Xmodem Receive: Timeout waiting for CRC byte 2");
          show_error(ctx.msg(msg::kTimeout), expected_block);
          return kRefuse;
        }
        if (static_cast<std::uint8_t>(b2) != (want & 0xFF)) {
          show_error(ctx.msg(msg::kCRC), expected_block);
          return kRefuse;
        }
      } else if (static_cast<std::uint8_t>(b1) != checksum8(data, kData)) {
        log_line(ctx, ">Xmodem Receive: Bad %s", "checksum");
        show_error(ctx.msg(msg::kCRC), expected_block);
        return kRefuse;
      }
      // Number 0 is a header only before the first data block. Block 256 also carries 0 on the
      // line, but expected_block is far beyond 1 by then.
      if (expected_block == 1 && block[1] == 0) {
        if (header_kind != 0) return kSealinkHeader;
        return read_header_block() ? kSealinkHeader : kRefuse;
      }
      block_number = block[1];
      if (ctx.run.fts0001_active && block_number == expected_byte) {
        // Cleared before the callback, so it is not called again for later blocks.
        ctx.run.fts0001_active = 0;
        if (x.identify_remote && x.identify_remote(ctx, data, x.remote_program) < 0) return kNoAddress;
      }
      data_length = kData;
      // The last block is cut to the announced size: 300 bytes leave 300 - 256 = 44 for block 3,
      // and the padding is not written.
      if (expected_block == total_blocks)
        data_length = static_cast<std::size_t>(std::clamp<std::int64_t>(size - (expected_block - 1) * 128, 0, 128));
      return kDataBlock;
    }
    // Garbage between blocks is skipped.
    if (expected_byte > 1 && peek_byte(ctx) >= 0) {
      c = read_byte(ctx);
      continue;
    }
    return kRefuse;
  }
}

// Takes over the header in block. A refused one returns before a member is changed, so a later
// good header still starts from a clean state.
bool Receiver::read_header_block() {
  HeaderInfo h = parse_header_block(block.data() + 3, block[0]);
  if (h.size < 0) {
    log_line(ctx, "!Header block with a negative size (%lld) refused", static_cast<long long>(h.size));
    return false;
  }
  std::memcpy(header_data, block.data() + 3, kData);
  size = h.size;
  // Rounds up: 300 bytes give 427 / 128 = 3 blocks, 0 bytes give none, and an EOT is then accepted
  // right after the header.
  total_blocks = (size + 127) / 128;
  std::string name = h.name.empty() ? std::string() : inbound_name(h.name);
  // A request file gets the task number into its extension: X.REQ in task 10 becomes X.R0a. The
  // mask keeps the number to two hex digits, and a bare ".REQ" is left as it is.
  if (name.size() > 4 && iends_with(name, ".REQ")) {
    std::string base = name.substr(0, name.size() - 4);
    unsigned task = static_cast<unsigned>(ctx.run.task_number) & 0xFF;
    log_msg(ctx, msg::kInboundRequestFileREQReceived, base.c_str(), base.c_str(), task);
    name = format("%s.R%02x", base.c_str(), task);
  }
  file_name = name;
  // From here on the header counts as received, and a repeat is answered without coming back here.
  header_kind = block[0];
  file_time = h.file_time;
  x.remote_program = remote_text(h.program, 15);
  std::string text = format(ctx.msg(msg::kRcvBlksBytes), static_cast<long>(total_blocks), file_name.c_str(),
                            x.remote_program.c_str(), static_cast<long>(size));
  progress.log("+" + text);
  return true;
}

// Returns 0 when a file is ready and -1 when none could be made. A second call for a file already
// chosen opens nothing.
int Receiver::open_receive_file() {
  if (fd >= 0 || in_place) {
    log_throughput(ctx, 0, 0);
    return 0;
  }
  std::string temp = "SVXXXXXX";
  make_temp_name(ctx, temp);
  // A file left under the temporary name by an earlier run is never overwritten.
  path = temp;
  fd = dir.create_new(path);
  // Only a name that is taken leads to another try, up to .999. Another error, such as a missing
  // right to write, would not go away with a new name.
  for (int k = 1; fd < 0 && errno == EEXIST && k < 1000; ++k) {
    path = format("%s.%03d", temp.c_str(), k);
    fd = dir.create_new(path);
  }
  if (fd < 0) {
    log_msg(ctx, msg::kTemporaryReceiveFileCouldNot, (receive_dir + temp).c_str());
    // An empty path tells finish_receive_file() that there is nothing to rename or remove.
    path.clear();
    return -1;
  }
  progress.begin(TransferDirection::kReceive, file_name.empty() ? caller_name : file_name, size, 0);
  return 0;
}

// Decides where the transfer starts. 0 means from the beginning, by a plain acknowledgement; a
// positive result is the block to ask for with a resync request; -1 means no file could be opened.
std::int64_t Receiver::check_file_header() {
  in_place = false;
  // Without resync the sender cannot be asked for a later block, so what is already here is not
  // even looked for.
  if (file_name.empty() || !resync) return open_receive_file();
  if (auto st = dir.entry_status(file_name);
      st && st->regular && static_cast<std::int64_t>(st->size) == size && st->mtime == file_time) {
    // Already here whole: nothing is opened for writing, the sender sends only its EOT.
    in_place = true;
    path = file_name;
    resume_offset = size;
    log_msg(ctx, msg::kAlready, (receive_dir + path).c_str());
    log_msg(ctx, msg::kSynchronizingEndFile);
    progress.begin(TransferDirection::kReceive, file_name, size, size);
    // The block after the last one: for a 300-byte file 4, where the sender has just its EOT left.
    return total_blocks + 1;
  }
  if (!partial_list_path.empty() && file_exists(partial_list_path)) {
    std::string local;
    if (find_partial_file(ctx, partial_list_path, file_name, key(), local)) {
      int f = dir.open_existing(local);
      if (f >= 0) {
        auto st = fd_stat(f);
        std::int64_t have = st ? static_cast<std::int64_t>(st->size) : 0;
        // Rounded down to a whole block, as a request can name nothing smaller. With 1,000 bytes
        // here, 7 blocks or 896 bytes are kept and block 8 is asked for; the minimum covers a
        // partial file longer than the announced size.
        resume_offset = std::min(have, size) / 128 * 128;
        // The part behind the last whole block is cut off, since those bytes are sent again. If
        // that fails, the transfer goes to a fresh temporary file.
        if (::ftruncate(f, static_cast<off_t>(resume_offset)) != 0 || !fd_seek(f, static_cast<std::uint64_t>(resume_offset))) {
          fd_close(f);
          return open_receive_file();
        }
        fd = f;
        path = local;
        resumed_partial = true;
        log_msg(ctx, msg::kSynchronizingOffset218, static_cast<long>(resume_offset));
        progress.begin(TransferDirection::kReceive, file_name, size, resume_offset);
        return resume_offset / 128 + 1;
      }
    }
  }
  return open_receive_file();
}

// Stores the data of block at offset, so it must run before the caller advances offset. A true
// result may mean just gathered, not written: a disk error can show up at a later block or at the
// end.
bool Receiver::write_block() {
  if (in_place) return true;
  if (fd < 0) return false;
  // Blocks mostly follow each other: they are gathered and written in larger pieces.
  if (!pending.empty() && pending_at + static_cast<std::int64_t>(pending.size()) != offset && !flush_pending()) return false;
  // The position is fixed by the first block of a batch; the others follow from the length of
  // pending.
  if (pending.empty()) pending_at = offset;
  pending.insert(pending.end(), block.data() + 3, block.data() + 3 + data_length);
  return pending.size() < kWriteGather || flush_pending();
}

// Writes at explicit positions, so a short write goes on where it stopped, whatever the file
// position is.
bool Receiver::flush_pending() {
  std::size_t done = 0;
  while (done < pending.size()) {
    ssize_t n = ::pwrite(fd, pending.data() + done, pending.size() - done, static_cast<off_t>(pending_at + static_cast<std::int64_t>(done)));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      report_file_error(ctx, ctx.msg(msg::kWrite), receive_dir + path);
      // The batch is dropped on failure, so the flush in finish_receive_file() does not try the
      // same bytes again.
      pending.clear();
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  pending.clear();
  return true;
}

// Order matters here: the gathered blocks are written, then the time is set, then the file is
// committed and closed, and only then does it get its final name. Under that name nobody finds a
// file that is still being written.
int Receiver::finish_receive_file(int result) {
  const bool header = header_kind != 0;
  if (!header) file_name.clear();
  if (fd >= 0) {
    if (!flush_pending() && result == 0) result = kXmodemTooManyErrors;
    // Must follow the last write, which would set the time anew. check_file_header() later
    // compares this time to recognize a file that is already complete.
    if (header && file_time > 0) fd_set_times(fd, file_time);
    if (result == 0) handle_commit(fd);
    fd_close(fd);
    fd = -1;
  }
  // No file was ever opened, so the result passes through unchanged.
  if (path.empty()) return result;
  if (result != 0) {
    progress.shown = false;
    if (in_place) return result;  // the complete file that was here stays as it was
    if (resumed_partial) return result;  // already kept and listed
    // Keeping a broken file needs a name, a header for the key and a list to enter it in; if one
    // is missing the next session could not find it, and the file is removed.
    if (!file_name.empty() && header && !partial_list_path.empty())
      save_partial_file(ctx, partial_list_path, file_name, receive_dir + path, receive_dir, key());
    else
      dir.remove(path);
    return result;
  }
  // The size on disk is preferred, because without a header the announced size is still 0.
  std::int64_t length = size;
  if (!in_place)
    if (auto st = dir.entry_status(path)) length = static_cast<std::int64_t>(st->size);
  std::int64_t bytes = std::max<std::int64_t>(length - resume_offset, 0);
  std::int64_t seconds = progress.end(length, resume_offset);
  // The statistics fields hold 32 bits, so larger counts are capped at INT32_MAX instead of
  // wrapping.
  auto record = [&](const std::string& name) {
    record_file_transfer(ctx, false, name, static_cast<std::int32_t>(std::min<std::int64_t>(bytes, INT32_MAX)),
                         static_cast<std::int32_t>(seconds), 0);
  };
  if (in_place) {
    log_line(ctx, "%s: %s", ctx.msg(msg::kReceived), (receive_dir + path).c_str());
    record(receive_dir + path);
    x.received_files.push_back(receive_dir + path);
  } else {
    std::string final_name = !caller_name.empty() ? inbound_name(caller_name)
                             : !file_name.empty() ? file_name
                                                  : std::string(kBadFileName);
    // A name without an extension came with a trailing dot; a name of dots only is none.
    while (!final_name.empty() && final_name.back() == '.') final_name.pop_back();
    final_name = inbound_name(final_name);
    // Compressed mail is not replaced even when overwriting is on: a bundle of the same name may
    // hold other mail that is still to be unpacked.
    bool compressed = is_compressed_mail(ctx, final_name, static_cast<int>(final_name.size()) - 1) != 0;
    log_line(ctx, "%s: %s", ctx.msg(msg::kReceived), (receive_dir + final_name).c_str());
    record(receive_dir + final_name);
    std::string used = final_name;
    bool stored = false;
    if (ctx.settings.over_write && !compressed) {
      // Only a regular file of the inbound is replaced, by the rename itself.
      auto st = dir.entry_status(final_name);
      if (!st || st->regular) stored = dir.rename_entry(path, final_name, true);
      if (!stored) log_msg(ctx, msg::kOriginalNameCouldNotUsed, (receive_dir + final_name).c_str());
    }
    // Another task can take the free name between the search and the rename, which does not
    // replace here. A new name is then looked for, three times at most.
    for (int tries = 0; !stored && tries < 3; ++tries) {
      auto free = unique_name(final_name, [&](const std::string& n) { return dir.entry_status(n).has_value(); });
      if (!free) break;
      used = *free;
      stored = dir.rename_entry(path, used, false);
    }
    if (!stored) {
      // No free name: the file stays, under a name that tells why.
      used = "NOFREENAME." + path;
      // If even this rename fails, the file stays under its temporary name and is still reported
      // as received.
      if (!dir.rename_entry(path, used, false)) used = path;
      log_line(ctx, "!No free name for %s: kept as %s", (receive_dir + final_name).c_str(), (receive_dir + used).c_str());
    } else if (used != final_name) {
      log_msg(ctx, msg::kDupeFileRenamed, (receive_dir + used).c_str());
    }
    x.received_files.push_back(receive_dir + used);
  }
  // A finished file must leave the list, or a later session would try to resume it.
  if (!file_name.empty() && !partial_list_path.empty()) remove_list_entries(ctx, partial_list_path, file_name);
  return result;
}

// Answers a block and moves on to the next. Callers update offset and expected_block first, as the
// progress display reads offset. With advance false the previous block is confirmed again and no
// counter moves.
void Receiver::acknowledge(bool advance) {
  // Under overdrive nothing is sent, but the counters below still advance.
  if (!overdrive) {
    if (!sealink && !drain_until_quiet(ctx, 30)) {
      // The line never went quiet: the next step notices a lost carrier.
    } else {
      send_byte(ctx, ACK);
      ack_sent = true;
      if (sealink) {
        // With 5 expected the line gets ACK 05 FA; a repeat for the previous block gets ACK 04 FB.
        std::uint8_t n = advance ? expected_byte : static_cast<std::uint8_t>(expected_byte - 1);
        send_byte(ctx, n);
        send_byte(ctx, static_cast<std::uint8_t>(~n));
      }
    }
  }
  if (!advance) return;
  ++expected_byte;
  progress.update(offset);
}

void Receiver::send_resync_request() {
  std::vector<std::uint8_t> r = resync_request(expected_block);
  // The high CRC byte goes after the receive buffer is emptied: what came before the
  // request is stale.
  fossil_block_write(ctx, r.data(), r.size() - 1, true);
  fossil_purge_input(ctx);
  send_byte(ctx, r.back());
}

// Asks for the expected block in the way the two sides agreed on: a resync request, a numbered
// NAK, or a bare 'C' or NAK. A result of 0 means the request is out, not that a block has arrived.
int Receiver::refuse() {
  if (resync) {
    send_resync_request();
    Timer t = timer_set(ctx, 3000);
    for (;;) {
      if (!carrier(ctx)) return kXmodemCarrierLost;
      if (timer_expired(ctx, t)) return kXmodemTooManyErrors;
      int c = timed_read_byte(ctx, 10);
      if (c < 0) {
        // Ten seconds of silence suggest that the request was lost, so it is repeated within the
        // 30 seconds allowed.
        send_resync_request();
        continue;
      }
      // Blocks still in flight can contain the value of ACK. It counts only when an SOH or EOT
      // follows, and that byte is just peeked at, so receive_block() reads it.
      if (c == ACK) {
        wait_seconds_or_byte(ctx, 1);
        int n = peek_byte(ctx);
        if (n == SOH || n == EOT) return 0;
      }
    }
  }
  if (!sealink && !drain_until_quiet(ctx, 30)) return kXmodemTooManyErrors;
  // 'C' asks for CRC and NAK for the sum, until the first ACK; after that NAK just asks for a
  // repeat.
  send_byte(ctx, crc && !ack_sent ? 'C' : NAK);
  if (sealink) {
    send_byte(ctx, expected_byte);
    send_byte(ctx, static_cast<std::uint8_t>(~expected_byte));
  }
  return 0;
}

// Finds out from the first unit what the sender speaks, answers it and hands over to
// data_blocks(). Up to then 'C' or NAK is repeated as an invitation.
int Receiver::first_block() {
  Timer t = timer_set(ctx, 800);
  for (;;) {
    if (errors >= kMaxErrors) return kXmodemTooManyErrors;
    // After five failures the receiver falls back from CRC to the sum. Counting the error up to 6
    // keeps this branch from being taken again and leaves four more failures before the limit.
    if (errors == 5) {
      crc = false;
      ++errors;
      refuse();
      t = timer_set(ctx, 800);
      continue;
    }
    if (!carrier(ctx)) return kXmodemCarrierLost;
    int r = receive_block();
    switch (r) {
      // An EOT before any block means the sender has no file; it is still acknowledged so that the
      // sender can finish.
      case kEot:
        expected_block = 0;
        acknowledge();
        return kXmodemNoFile;
      case kTelinkHeader:
        if (open_receive_file() != 0) return kXmodemNoFile;
        acknowledge();
        errors = 0;
        return data_blocks();
      case kDataBlock:
        if (block_number == 1) {
          if (open_receive_file() != 0) return kXmodemNoFile;
          // There was no header to move the number from 0 to 1, so it is set here; acknowledge()
          // then makes it 2, matching expected_block.
          expected_byte = 1;
          if (!write_block()) return kXmodemNoFile;
          offset = 128;
          ++expected_block;
          acknowledge();
          errors = 0;
          return data_blocks();
        }
        ++errors;
        refuse();
        t = timer_set(ctx, 800);
        continue;
      case kRefuse:
        ++errors;
        refuse();
        t = timer_set(ctx, 800);
        continue;
      case kSealinkHeader: {
        sealink = ctx.settings.no_sealink == 0;
        // The SEAlink header announces resync in data byte 41 and overdrive in byte 40; both also
        // need the local settings, and resync needs SEAlink.
        if (sealink && ctx.settings.no_resync == 0) resync = header_data[41] != 0;
        std::int64_t h = check_file_header();
        if (h < 0) return kXmodemNoFile;
        if (h == 0) {
          acknowledge();
          errors = 0;
        } else {
          // For h = 8 writing starts at offset 896 and the block number on the line is 8. A
          // positive h comes only with resync on, so refuse() sends a resync request here.
          expected_block = h;
          offset = (h - 1) * 128;
          expected_byte = static_cast<std::uint8_t>(h);
          refuse();
        }
        // Overdrive needs the numbered acknowledgements that open the sender's window.
        if (sealink && ctx.settings.no_slo == 0) overdrive = header_data[40] != 0;
        if (overdrive) progress.status(" *Overdrive*");
        return data_blocks();
      }
      case kNoAddress:
      case kEscape: return kXmodemCarrierLost;
      default:
        if (!timer_expired(ctx, t)) continue;
        ++errors;
        refuse();
        t = timer_set(ctx, 800);
    }
  }
}

// Receives until the EOT, a lost carrier or too many errors in a row. A block is written before it
// is acknowledged, as the sender does not keep offering a block once it is confirmed.
int Receiver::data_blocks() {
  for (;;) {
    if (errors >= kMaxErrors) return kXmodemTooManyErrors;
    if (!carrier(ctx)) return kXmodemCarrierLost;
    int r = receive_block();
    switch (r) {
      case kEot:
        // Overdrive suppresses acknowledgements, but the sender waits for the one to its EOT.
        overdrive = false;
        acknowledge();
        return kXmodemOk;
      case kDataBlock: {
        // The last block again: its acknowledgement was lost. It is confirmed once more and not
        // written twice.
        if (block_number == static_cast<std::uint8_t>(expected_byte - 1)) {
          acknowledge(false);
          break;
        }
        if (block_number == expected_byte) {
          if (!write_block()) return kXmodemTooManyErrors;
          ++expected_block;
          offset += 128;
          acknowledge();
          errors = 0;
          break;
        }
        // How far ahead the block is, modulo 256: expecting 250 and getting 3 gives 9. Expecting
        // 10 and getting 8 gives 254, which is above 127 and means behind. One lost block makes a
        // whole window arrive out of order, so beyond the first refusal only distances 32, 48, 64
        // and so on are refused again.
        int distance = block_number > expected_byte ? block_number - expected_byte : block_number + 256 - expected_byte;
        if (distance > 127 || errors == 0 || (distance % 16 == 0 && distance >= 32)) {
          refuse();
          ++errors;
        }
        // Any other block ahead is one a SEAlink sender sent before it saw the refusal.
        break;
      }
      case kRefuse:
        refuse();
        ++errors;
        break;
      case kTelinkHeader:
      case kSealinkHeader:
        // Our acknowledgement of the header was lost: the sender asks again.
        if (expected_block == 1 && header_kind != 0) acknowledge(false);
        break;
      case kNoAddress:
      case kEscape: return kXmodemCarrierLost;
      default: break;
    }
  }
}

// started tells that the sender was already invited; otherwise the first 'C' goes out here. The
// output is given time to leave before the file is finished, so the last acknowledgement is not
// held up.
int Receiver::run(bool started) {
  transmit_flow_off(ctx);
  expected_byte = 0;
  expected_block = 1;
  offset = 0;
  errors = 0;
  crc = true;
  if (!started) refuse();
  int result = first_block();
  wait_output_sent(ctx, 5);
  return finish_receive_file(result);
}

// Opens the receiving directory and finds the remote's partial-file list.
bool open_directory(Receiver& R, const std::string& directory) {
  std::string native = dos_to_native(directory);
  if (!native.empty() && native.back() != '/') native += '/';
  // An empty directory means the current one. It is opened as "." but kept as an empty prefix, so
  // logged names do not start with "./".
  std::string dir = native.empty() ? "./" : native;
  if (auto found = find_existing(dir)) dir = *found;
  if (!dir.empty() && dir.back() != '/') dir += '/';
  R.receive_dir = dir == "./" ? std::string() : dir;
  if (!R.dir.open_dir(R.receive_dir.empty() ? "." : R.receive_dir)) {
    report_file_error(R.ctx, R.ctx.msg(msg::kOpen), directory);
    return false;
  }
  if (R.x.remote)
    if (auto p = outbound_file_name(R.ctx, *R.x.remote, ".Z")) R.partial_list_path = *p;
  return true;
}

}  // namespace

namespace xmodem {

// Does not clear received_files; the two public functions below do. Direct callers can therefore
// collect several files in one list.
int receive_one(Context& ctx, XmodemSession& x, const std::string& directory, const char* name, bool started) {
  Receiver R(ctx, x);
  x.remote_program.clear();
  if (name) R.caller_name = name;
  if (!open_directory(R, directory)) return kXmodemNoFile;
  return R.run(started);
}

}  // namespace xmodem

int xmodem_receive(Context& ctx, XmodemSession& x, const std::string& directory, const char* name) {
  x.received_files.clear();
  return receive_one(ctx, x, directory, name, false);
}

int xmodem_receive_started(Context& ctx, XmodemSession& x, const std::string& directory, const char* name) {
  x.received_files.clear();
  return receive_one(ctx, x, directory, name, true);
}

}  // namespace sv
