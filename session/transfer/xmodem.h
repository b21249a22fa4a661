#pragma once
// The Xmodem family over the serial layer: Xmodem (128-byte blocks with a CRC or the
// sum), Telink (a SYN header block with the file's name, size and DOS time), SEAlink (a
// SOH header block, windowed acknowledgements with block numbers, overdrive and resync),
// the batch of several files and the 11-character file-name exchange that plain Xmodem
// batches use. The receive side stores what arrives under the one rule for remote names,
// inside the inbound directory, and keeps a broken file for a resume.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "core/outbound/addresses.h"

namespace sv {

struct Context;

// Results of the single-file ends, the batch and the name exchange.
constexpr int kXmodemOk = 0;
// Receive: no file (EOT before any block, or the file could not be opened). Send: the file
// cannot be found or opened. Batch receive and name exchange: the sender has no more files.
constexpr int kXmodemNoFile = -1;
constexpr int kXmodemTimeout = -4;       // send: nothing could go out within the step time
constexpr int kXmodemTooManyNaks = -6;   // send: more than ten NAKs without an ACK
constexpr int kXmodemCarrierLost = -9;   // carrier lost, or Escape pressed while receiving
constexpr int kXmodemNameFailed = -10;   // the file-name exchange failed ten times
constexpr int kXmodemTooManyErrors = -16;  // receive: ten bad blocks; batch send: no request in 20 s
constexpr int kXmodemEscape = -36;       // send: Escape pressed

// The first byte of a header block: a SEAlink header, a Telink header, or none.
constexpr std::uint8_t kHeaderSealink = 0x01;
constexpr std::uint8_t kHeaderTelink = 0x16;
constexpr std::uint8_t kHeaderNone = 0;

// What a session hands the Xmodem ends, and what they report back.
struct XmodemSession {
  // The remote whose partial-file list keeps broken files for a resume (null: none kept,
  // a broken file that came with a header is then deleted like one without).
  const NetAddress* remote = nullptr;
  // Whether the Escape key on the local keyboard cancels the transfer.
  bool watch_keyboard = false;
  // The progress lines are drawn (off for tools that own the console).
  bool show_progress = true;
  // The FTS-0001 session binds this: called once with the 128 data bytes of the first data
  // block while ctx.run.fts0001_active is set (the mail packet's header identifies the
  // remote), with the program name a header block gave (empty when none). A negative
  // return ends the receive with kXmodemCarrierLost (the remote has no address).
  std::function<int(Context&, const std::uint8_t* data, const std::string& program)> identify_remote;

  // Set by every call: the final paths of files received complete, in order; the paths of
  // files sent complete.
  std::vector<std::string> received_files;
  std::vector<std::string> sent_files;
  // Receive: the remote's program name from the last header block.
  std::string remote_program;
};

// Receives one file into the directory (a DOS-style or native path, with or without the
// trailing separator). name, when not null and not empty, replaces the header's name (the
// batch's exchanged name). 0 complete, -1 no file, -9 carrier lost or Escape, -16 too many
// errors.
int xmodem_receive(Context& ctx, XmodemSession& x, const std::string& directory, const char* name);
// The same for a caller that has already seen the first byte of the first block (SOH or
// SYN, still waiting on the line) and must not ask for it again.
int xmodem_receive_started(Context& ctx, XmodemSession& x, const std::string& directory, const char* name);

// Sends one file, offering a SEAlink header first (then Telink, then none). announce, when
// not null, is the name given to the remote instead of the file's own. 0 sent, -1 cannot
// be opened, -4 time-out, -6 too many NAKs, -9 carrier lost, -36 Escape.
int xmodem_send(Context& ctx, XmodemSession& x, const std::string& path, const char* announce);
// The same, offering a Telink header first.
int telink_send(Context& ctx, XmodemSession& x, const std::string& path, const char* announce);
// The same with the header kind given (kHeaderSealink or kHeaderTelink).
int xmodem_send_with_header(Context& ctx, XmodemSession& x, const std::string& path, const char* announce,
                            std::uint8_t header_kind);

// Receives files into the directory until the sender ends the batch. 0 ended with EOT,
// -1 the name exchange gave no more files, else the failing file's or exchange's result.
int batch_receive(Context& ctx, XmodemSession& x, const std::string& directory);
// Sends one file of a batch (SEAlink on the receiver's 'C', name exchange and Telink on its
// NAK); with path null it ends the batch with EOT. 0 sent or ended, -10 the exchange
// failed, -16 no request within 20 s, -9 carrier lost, or the file's result.
int batch_send(Context& ctx, XmodemSession& x, const char* path);

// The file-name exchange: receives the 11 characters into name (blanks kept, no dot).
// 0 a name came, -1 the sender has no more files, -9 carrier lost, -10 ten tries.
int receive_file_name(Context& ctx, std::string& name);
// Sends the file's 8.3 name. 0 accepted, -9, -10.
int send_file_name(Context& ctx, const std::string& path);

// The 11 characters of the exchange for a file name: the 8.3 form (name part upper-cased
// and blank-padded to 8, extension to 3, no dot) of the name's last component.
std::string exchange_name_of(const std::string& file_name);
// The file name 11 exchanged characters give: the name part to its first blank, '.', the
// extension to its first blank.
std::string file_name_of_exchange(const std::string& eleven);

// The SEAlink window for a line rate: rate / 400, 0 gives 2; at most 6 with SmallWindow,
// else at most 2000.
int sealink_window_size(std::uint32_t rate, bool small_window);

}  // namespace sv
