/*
 * Runs one download or upload over the line that is already up and reduces its outcome to 1 or 0.
 * Both entry points settle names and directories first, so a request that cannot proceed returns
 * before any line setting changes. A scoped guard then switches the line, and the protocol letter
 * picks the engine, whose own result code is translated on return. Sending takes its files from a
 * wildcard search made beforehand, and a closing call with a null path tells the batch-capable
 * engines that no more follow.
 */
#include "session/transfer/terminal_transfers.h"

#include "core/context.h"
#include "core/file_helpers.h"
#include "core/lang/message_ids.h"
#include "core/line/rates.h"
#include "core/line/serial.h"
#include "core/log/log.h"
#include "core/mailer/handoff.h"
#include "session/transfer/xmodem.h"
#include "core/mailer/terminal.h"
#include "platform/dos_path.h"
#include "session/transfer/hydra.h"
#include "session/transfer/hydra_chat.h"
#include "session/transfer/zmodem.h"

namespace sv {

namespace {

// 8N1 and no transmit XON/XOFF for the transfer; what was there before comes back after,
// and a remote's download never replaces a file (OverWrite is for mail sessions).
class TransferLine {
 public:
  // The settings in force are copied before any is overwritten, because the destructor restores
  // exactly these copies. The serial fields must be set before apply_line_rate, which is what puts
  // them into effect.
  explicit TransferLine(Context& ctx) : ctx_(ctx) {
    SerialState& s = ctx.serial;
    word_ = s.line_word_length;
    parity_ = s.line_parity;
    stop_ = s.line_stop_bits;
    over_write_ = ctx.settings.over_write;
    ctx.settings.over_write = 0;
    s.line_word_length = 3;
    s.line_parity = 0;
    s.line_stop_bits = 0;
    apply_line_rate(ctx);
    // Only the value sent has bit 0 cleared, so a setting of 3 goes out as 2. flow_control itself
    // stays as it was, which lets the destructor send it whole.
    fossil_request(ctx, 0x0F, static_cast<std::uint8_t>(ctx.settings.flow_control & ~1u));
  }
  // Runs on every return after the guard is built, whether the transfer succeeded or failed, so no
  // branch has to restore anything itself.
  ~TransferLine() {
    SerialState& s = ctx_.serial;
    s.line_word_length = word_;
    s.line_parity = parity_;
    s.line_stop_bits = stop_;
    ctx_.settings.over_write = over_write_;
    apply_line_rate(ctx_);
    fossil_request(ctx_, 0x0F, static_cast<std::uint8_t>(ctx_.settings.flow_control));
    ring_gong(ctx_);
  }
  // A copy would restore the line and sound the gong a second time.
  TransferLine(const TransferLine&) = delete;
  TransferLine& operator=(const TransferLine&) = delete;

 private:
  Context& ctx_;
  std::uint16_t word_, parity_, stop_;
  std::int16_t over_write_;
};

// The native download directory with its '/', or nothing when none is configured.
std::optional<std::string> download_dir(Context& ctx) {
  const auto& dir = ctx.settings.down_loads;
  if (!dir || dir->empty()) return std::nullopt;
  std::string native = find_existing(*dir).value_or(dos_to_native(*dir));
  if (native.back() != '/') native += '/';
  return native;
}

// The single hydra call passes no file, so this end offers nothing and only receives. The chat is
// attached before hydra_init and closed after hydra_deinit; keep that nesting.
int hydra_receive(Context& ctx, const std::string& dir) {
  HydraSession s;
  HydraChat chat;
  hydra_chat_attach(chat, s);
  HydraOutcome outcome;
  HydraParams p;
  p.mail_session = false;
  p.originator = true;
  p.inbound_dir = dir;
  hydra_init(ctx, s, p, outcome, 0);
  const int r = hydra(ctx, s, nullptr);
  hydra_deinit(ctx, s);
  hydra_chat_close(ctx, chat, nullptr);
  return r == -1 ? 0 : 1;
}

}  // namespace

int terminal_receive_files(Context& ctx, const std::string& given, std::uint8_t letter, bool external) {
  std::string name = given;
  // Only these protocols use the name. Zmodem, Hydra and the batch in the default branch ignore
  // whatever was given.
  const bool named = external || letter == 'X' || letter == 'Y';
  if (named && name.empty()) {
    terminal_show(ctx, ctx.msg(msg::kFilenameGET));
    name = terminal_read_line(ctx, 100);
    if (name.empty()) return 0;
  }
  const auto dir = download_dir(ctx);
  if (!dir && !external) {
    // Without its own directory a download would land wherever the mailer runs.
    log_line(ctx, "!No DownLoads directory is set: the download is refused.");
    send_abort_sequence(ctx);
    return 0;
  }
  TransferLine line(ctx);
  if (external) {
    run_external_protocol(ctx, "Get", letter, name);
    return 1;
  }
  switch (letter) {
    case 'Z': {
      ZmodemSession z;
      z.session_protocols = 0;
      z.watch_keyboard = true;
      // down_loads can be dereferenced from here on: were it unset or empty, dir would be empty
      // too and the function would have returned above.
      return zmodem_receive(ctx, z, *ctx.settings.down_loads, nullptr);
    }
    case 'H':
      return hydra_receive(ctx, *dir);
    case 'X':
    case 'Y': {
      XmodemSession x;
      x.watch_keyboard = true;
      return xmodem_receive(ctx, x, *ctx.settings.down_loads, name.c_str()) == kXmodemOk ? 1 : 0;
    }
    default: {
      // SEAlink and Telink: the batch, which ends with EOT or with the exchange's last name.
      XmodemSession x;
      x.watch_keyboard = true;
      const int r = batch_receive(ctx, x, *ctx.settings.down_loads);
      // kXmodemNoFile counts as success here, unlike for X and Y: batch_receive returns it only
      // when the name exchange reports no further file, while a single file with that result just
      // leads to the next request.
      return r == kXmodemOk || r == kXmodemNoFile ? 1 : 0;
    }
  }
}

int terminal_send_files(Context& ctx, const std::string& path, std::uint8_t letter, bool external) {
  FindEntry e;
  if (find_file(e, path, 0) != 0) return 0;
  // The path's directory part, up to the last separator, in front of each name found.
  const std::size_t sep = path.find_last_of("\\/:");
  const std::string prefix = sep == std::string::npos ? std::string() : path.substr(0, sep + 1);
  std::vector<std::string> files;
  // The first search above has already filled e, so its name is stored before the search moves on.
  // The list is complete and the search ended before any engine starts.
  for (int r = 0; r == 0; r = find_file(e, path, 1)) files.push_back(prefix + e.name);
  find_file(e, path, 2);

  TransferLine line(ctx);
  if (external) {
    // The external program gets the path as given, wildcards included; the search only established
    // that something matches.
    run_external_protocol(ctx, "Send", letter, path);
    return 1;
  }
  bool all_well = true;
  if (letter == 'H') {
    HydraSession s;
    HydraChat chat;
    hydra_chat_attach(chat, s);
    HydraOutcome outcome;
    HydraParams p;
    p.mail_session = false;
    p.originator = true;
    p.inbound_dir = download_dir(ctx).value_or(std::string());
    hydra_init(ctx, s, p, outcome, 0);
    for (const std::string& f : files) {
      std::string native = find_existing(f).value_or(dos_to_native(f));
      if (hydra(ctx, s, native.c_str()) == -1) {
        all_well = false;
        break;
      }
    }
    // The null call closes the session after the last file. It is skipped once a file has failed,
    // but the two clean-up calls below still run.
    if (all_well && hydra(ctx, s, nullptr) == -1) all_well = false;
    hydra_deinit(ctx, s);
    hydra_chat_close(ctx, chat, nullptr);
    return all_well ? 1 : 0;
  }
  if (letter == 'Z') {
    ZmodemSession z;
    z.watch_keyboard = true;
    int count = 0;
    for (const std::string& f : files) {
      std::string native = find_existing(f).value_or(dos_to_native(f));
      // count is the number of files already sent: three files go out with 0, 1 and 2, and the
      // closing call then passes -1.
      if (zmodem_send(ctx, z, native.c_str(), nullptr, count, 0) == kZmodemSendFailed) {
        all_well = false;
        break;
      }
      ++count;
    }
    if (all_well) all_well = zmodem_send(ctx, z, nullptr, nullptr, count ? -1 : -2, 0) != kZmodemSendFailed;
    return all_well ? 1 : 0;
  }
  XmodemSession x;
  x.watch_keyboard = true;
  if (letter == 'X' || letter == 'Y') {
    // One file, the path as it was given.
    const std::string native = find_existing(path).value_or(dos_to_native(path));
    return xmodem_send(ctx, x, native, nullptr) == kXmodemOk ? 1 : 0;
  }
  // SEAlink and Telink: every matching file in one batch, ended once all went well.
  for (const std::string& f : files) {
    const std::string native = find_existing(f).value_or(dos_to_native(f));
    if (batch_send(ctx, x, native.c_str()) != kXmodemOk) {
      all_well = false;
      break;
    }
  }
  // Each batch_send above waits for the receiver's request before its file. After a failure the
  // null call is left out, so no closing EOT is sent from here.
  if (all_well && batch_send(ctx, x, nullptr) != kXmodemOk) all_well = false;
  return all_well ? 1 : 0;
}

}  // namespace sv
