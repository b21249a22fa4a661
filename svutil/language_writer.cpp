/*
 * Lays out the compiled data as one byte image: messages, two key tables, product names and key
 * sequences, each led by its counts. Sizes are checked before they are narrowed to 16 bits, and
 * data that does not fit gives nullopt. After each piece the running size goes into img.ends, from
 * which lng_compile later cuts the image into pieces again.
 */
#include "platform/le_record.h"
#include "svutil/language_compiler.h"

namespace sv {
namespace {

constexpr std::size_t k16 = 0xFFFF;

void pointer(LeWriter& w, std::size_t position) {
  w.u16(static_cast<std::uint16_t>(position));  // offset: the base is 0
  w.u16(0);                                     // segment: never read
}

// An empty table still writes its count of 0, and its two ends are then equal.
bool keys(LeWriter& w, const KeyTable& t, BlockImage& img, BlockImage::Piece count,
          BlockImage::Piece records) {
  if (t.records.size() > k16) return false;
  w.u16(static_cast<std::uint16_t>(t.records.size()));
  img.ends[count] = w.size();
  for (const KeyBinding& b : t.records) {
    w.u16(b.command);
    w.u16(b.key);
  }
  img.ends[records] = w.size();
  return true;
}

}  // namespace

std::optional<BlockImage> write_language_block(const LanguageData& data) {
  BlockImage img;
  LeWriter w;

  std::size_t text_size = 0;
  for (const std::string& m : data.messages) text_size += m.size() + 1;
  if (data.messages.size() > k16 || text_size > k16) return std::nullopt;
  w.u16(static_cast<std::uint16_t>(data.messages.size()));
  w.u16(static_cast<std::uint16_t>(text_size));
  img.ends[BlockImage::kHeader] = w.size();
  // Offsets count from the start of the text area: "Hi" and "Bye" get 0 and 3, with a text size of
  // 7. The check above keeps each offset within 16 bits.
  std::size_t at = 0;
  for (const std::string& m : data.messages) {
    pointer(w, at);
    at += m.size() + 1;
  }
  img.ends[BlockImage::kMessagePointers] = w.size();
  // The extra byte is the NUL that c_str() guarantees.
  for (const std::string& m : data.messages) w.bytes(m.c_str(), m.size() + 1);
  img.ends[BlockImage::kTexts] = w.size();

  if (!keys(w, data.terminal_keys, img, BlockImage::kTerminalCount, BlockImage::kTerminalRecords) ||
      !keys(w, data.mailer_keys, img, BlockImage::kMailerCount, BlockImage::kMailerRecords))
    return std::nullopt;

  // Product texts: the default, then code 0's name (the readers' anchor), then the
  // other named codes; codes without a name point at the default.
  const std::size_t codes = data.product_names.size();
  if (codes > k16) return std::nullopt;
  std::string area = data.default_product;
  area += '\0';
  // Offset 0 is the default name, so codes skipped below already point at it. With default
  // "Unknown" and only code 5 named, code 0 gets 8 and code 5 gets 16.
  std::vector<std::size_t> positions(codes, 0);
  for (std::size_t c = 0; c < codes; ++c) {
    const std::string& name = data.product_names[c];
    if (name.empty() && c != 0) continue;
    positions[c] = area.size();
    area += name.empty() ? data.default_product : name;
    area += '\0';
  }
  if (area.size() > k16) return std::nullopt;
  w.u16(static_cast<std::uint16_t>(codes));
  w.u16(static_cast<std::uint16_t>(area.size()));
  img.ends[BlockImage::kProductHeader] = w.size();
  for (std::size_t p : positions) pointer(w, p);
  img.ends[BlockImage::kProductPointers] = w.size();
  w.bytes(area.data(), area.size());
  img.ends[BlockImage::kProductTexts] = w.size();

  std::size_t seq_size = 0;
  for (const KeySequence& s : data.key_sequences) {
    if (s.bytes.size() > 0xFF) return std::nullopt;
    seq_size += KeySequence::kHeaderSize + s.bytes.size();
  }
  if (data.key_sequences.size() > k16 || seq_size > k16) return std::nullopt;
  w.u16(static_cast<std::uint16_t>(data.key_sequences.size()));
  w.u16(static_cast<std::uint16_t>(seq_size));
  img.ends[BlockImage::kSequenceHeader] = w.size();
  for (const KeySequence& s : data.key_sequences) {
    w.u16(s.key);
    w.u8(static_cast<std::uint8_t>(s.bytes.size()));
    w.bytes(s.bytes.data(), s.bytes.size());
  }
  img.ends[BlockImage::kSequenceBytes] = w.size();
  // Parts that each fit 16 bits can still add up to more than a block may hold.
  if (w.size() > kMaxLanguageBlock) return std::nullopt;
  img.bytes = w.take();
  return img;
}

}  // namespace sv
