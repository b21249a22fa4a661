#include "core/screen/netmail_check.h"

#include <cstdio>

#include "core/context.h"
#include "core/file_helpers.h"
#include "core/lang/message_ids.h"
#include "core/text.h"
#include "platform/le_record.h"

namespace sv {

SquishScan scan_squish_base(const SquishReadAt& read_at, std::uint64_t size) {
  SquishScan scan;
  std::uint8_t base[kSquishBaseHeaderSize];
  if (size < sizeof base || !read_at(0, base, sizeof base)) {
    scan.fault = SquishFault::kRead;
    return scan;
  }
  LeReader b(base, sizeof base);
  b.seek(104);
  std::uint64_t frame = b.u32();
  b.seek(130);
  // Frame and message header are read as one 266-byte block: any other frame header size
  // would put the attribute word elsewhere.
  if (b.u16() != kSquishFrameHeaderSize) {
    scan.fault = SquishFault::kTrashed;
    return scan;
  }
  // No chain can hold more frames than the file has room for; more means a loop.
  std::uint64_t budget = size / kSquishFrameHeaderSize + 1;
  std::uint8_t block[kSquishFrameHeaderSize + kSquishMessageHeaderSize];
  while (frame != 0) {
    if (budget-- == 0) {
      scan = SquishScan{0, SquishFault::kTrashed};
      return scan;
    }
    if (frame > size) {
      scan = SquishScan{0, SquishFault::kSeek};
      return scan;
    }
    if (!read_at(frame, block, sizeof block)) {
      scan = SquishScan{0, SquishFault::kRead};
      return scan;
    }
    LeReader f(block, sizeof block);
    const std::uint32_t id = f.u32();
    const std::uint32_t next = f.u32();
    f.seek(24);
    const std::uint16_t type = f.u16();
    f.seek(kSquishFrameHeaderSize);
    const std::uint32_t attr = f.u32();
    if (id != kSquishFrameId) {
      scan = SquishScan{0, SquishFault::kTrashed};
      return scan;
    }
    if (type == 0 && !(attr & 0x0004)) ++scan.unread;
    frame = next;
  }
  return scan;
}

int count_squish_unread(Context& ctx, const std::string& base) {
  const std::string name = base + ".SQD";
  std::FILE* f = fopen_shared(ctx, name, "rb", kShareDenyNone);
  std::uint64_t size = 0;
  if (f && std::fseek(f, 0, SEEK_END) == 0) {
    const long end = std::ftell(f);
    size = end > 0 ? static_cast<std::uint64_t>(end) : 0;
  }
  if (!f || size < kSquishBaseHeaderSize) {
    if (f) std::fclose(f);
    log_msg(ctx, msg::kCouldNotOpenScanning, name.c_str());
    return 0;
  }
  const SquishScan scan = scan_squish_base(
      [f](std::uint64_t offset, std::uint8_t* buf, std::size_t n) {
        return std::fseek(f, static_cast<long>(offset), SEEK_SET) == 0 && std::fread(buf, 1, n, f) == n;
      },
      size);
  std::fclose(f);
  switch (scan.fault) {
    case SquishFault::kNone: return scan.unread;
    case SquishFault::kSeek: log_msg(ctx, msg::kSeekErrorScanning, name.c_str()); break;
    case SquishFault::kRead: log_msg(ctx, msg::kReadErrorScanning, name.c_str()); break;
    case SquishFault::kTrashed: log_msg(ctx, msg::kTrashedHeaderFoundWhileScanning, name.c_str()); break;
  }
  return 0;
}

bool unread_netmail_waiting(Context& ctx) {
  const std::string& net_mail = *ctx.settings.net_mail;
  if (!net_mail.empty() && net_mail[0] == '$') return count_squish_unread(ctx, net_mail.substr(1)) > 0;

  std::FILE* f = fopen_shared(ctx, net_mail + "LASTREAD", "rb", kShareDenyWrite);
  if (!f) return false;
  std::uint8_t words[4];
  const std::size_t got = std::fread(words, 1, sizeof words, f);
  std::fclose(f);
  if (got < 2) return false;
  // The last whole word read is the last message read.
  LeReader r(words, got >= 4 ? 4 : 2);
  unsigned last = r.u16();
  if (got >= 4) last = r.u16();

  FindEntry entry;
  bool waiting = false;
  if (find_file(entry, net_mail + "*.msg", 0) == 0) {
    do {
      // A name that does not begin with a number (or begins with a negative one) names
      // no message beyond the last one read.
      if (read_decimal(entry.name, {.blanks = true, .sign = true}).value > static_cast<std::int64_t>(last)) {
        waiting = true;
        break;
      }
    } while (find_file(entry, net_mail + "*.msg", 1) == 0);
    find_file(entry, net_mail + "*.msg", 2);
  }
  return waiting;
}

}  // namespace sv
