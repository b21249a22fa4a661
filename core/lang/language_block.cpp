#include "core/lang/language_block.h"

#include <cstring>

#include "platform/le_record.h"

namespace sv {
namespace {

// A NUL-terminated text that begins at `pos` and ends before `end`.
std::optional<std::string> text_at(const std::uint8_t* data, std::size_t pos, std::size_t begin,
                                   std::size_t end) {
  if (pos < begin || pos >= end) return std::nullopt;
  const void* nul = std::memchr(data + pos, 0, end - pos);
  if (!nul) return std::nullopt;
  return std::string(reinterpret_cast<const char*>(data + pos),
                     static_cast<const std::uint8_t*>(nul) - (data + pos));
}

// Stored pointers count only as differences of their offset words, modulo 65,536,
// against the first entry, which stands for `anchor`.
std::size_t rebase(std::uint16_t offset, std::uint16_t first, std::size_t anchor) {
  const std::uint16_t delta = static_cast<std::uint16_t>(offset - first);
  return (anchor + delta) & 0xFFFF;
}

bool read_keys(LeReader& r, KeyTable& table) {
  const std::uint16_t count = r.u16();
  if (!r.ok() || r.remaining() / KeyBinding::kSize < count) return false;
  table.records.resize(count);
  for (KeyBinding& b : table.records) {
    b.command = r.u16();
    b.key = r.u16();
  }
  return r.ok();
}

}  // namespace

std::optional<std::uint16_t> language_block_message_count(const std::uint8_t* data,
                                                          std::size_t size) {
  if (size < 2) return std::nullopt;
  return static_cast<std::uint16_t>(data[0] | (data[1] << 8));
}

std::optional<LanguageData> read_language_block(const std::uint8_t* data, std::size_t size) {
  if (!data || size > kMaxLanguageBlock) return std::nullopt;
  LeReader r(data, size);
  LanguageData out;

  // Messages: count, text size, one pointer per message, the texts.
  const std::uint16_t n = r.u16();
  const std::uint16_t t = r.u16();
  if (!r.ok() || r.remaining() / 4 < n) return std::nullopt;
  std::vector<std::uint16_t> offsets(n);
  for (auto& o : offsets) {
    o = r.u16();
    r.u16();  // segment word: never read
  }
  const std::size_t texts = r.pos();
  if (!r.skip(t)) return std::nullopt;
  out.messages.reserve(n);
  for (std::uint16_t i = 0; i < n; ++i) {
    auto s = text_at(data, rebase(offsets[i], offsets[0], texts), texts, texts + t);
    if (!s) return std::nullopt;
    out.messages.push_back(std::move(*s));
  }

  if (!read_keys(r, out.terminal_keys) || !read_keys(r, out.mailer_keys)) return std::nullopt;

  // Products: count, text size, one pointer per code, the texts (the default first;
  // code 0's text follows it directly and anchors the pointers).
  const std::uint16_t p = r.u16();
  const std::uint16_t ps = r.u16();
  if (!r.ok() || r.remaining() / 4 < p) return std::nullopt;
  std::vector<std::uint16_t> product_offsets(p);
  for (auto& o : product_offsets) {
    o = r.u16();
    r.u16();
  }
  const std::size_t area = r.pos();
  if (!r.skip(ps)) return std::nullopt;
  auto def = text_at(data, area, area, area + ps);
  if (!def) return std::nullopt;
  out.default_product = std::move(*def);
  const std::size_t anchor = area + out.default_product.size() + 1;
  out.product_names.reserve(p);
  for (std::uint16_t c = 0; c < p; ++c) {
    const std::size_t at = rebase(product_offsets[c], product_offsets[0], anchor);
    auto s = text_at(data, at, area, area + ps);
    if (!s) return std::nullopt;
    out.product_names.push_back(at == area ? std::string() : std::move(*s));
  }

  // Sequences: count, byte size, then records of key, length and bytes without gaps.
  const std::uint16_t na = r.u16();
  const std::uint16_t a = r.u16();
  if (!r.ok() || r.remaining() != a) return std::nullopt;
  out.key_sequences.reserve(na);
  for (std::uint16_t k = 0; k < na; ++k) {
    KeySequence seq;
    seq.key = r.u16();
    const std::uint8_t len = r.u8();
    if (!r.ok() || r.remaining() < len) return std::nullopt;
    seq.bytes.assign(reinterpret_cast<const char*>(data + r.pos()), len);
    r.skip(len);
    out.key_sequences.push_back(std::move(seq));
  }
  // The records fill the sequence bytes, and the sequence bytes end the block.
  if (!r.ok() || r.remaining() != 0) return std::nullopt;
  return out;
}

}  // namespace sv
