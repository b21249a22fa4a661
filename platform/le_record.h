#pragma once
// Little-endian record reading and writing. Every file and wire record is encoded
// field by field through these, never by copying a struct.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace sv {

class LeReader {
 public:
  LeReader(const void* data, std::size_t size)
      : p_(static_cast<const std::uint8_t*>(data)), size_(size) {}
  explicit LeReader(const std::vector<std::uint8_t>& v) : LeReader(v.data(), v.size()) {}

  // A read past the end yields zeros and sets the failure flag; callers check ok() once.
  bool ok() const { return ok_; }
  std::size_t pos() const { return pos_; }
  std::size_t size() const { return size_; }
  std::size_t remaining() const { return size_ - pos_; }
  bool seek(std::size_t at) {
    if (at > size_) { ok_ = false; return false; }
    pos_ = at;
    return true;
  }
  bool skip(std::size_t n) { return seek_rel(n); }

  std::uint8_t u8() { std::uint8_t v = 0; take(&v, 1); return v; }
  std::int8_t i8() { return static_cast<std::int8_t>(u8()); }
  std::uint16_t u16() {
    std::uint8_t b[2] = {0, 0};
    take(b, 2);
    return static_cast<std::uint16_t>(b[0] | (b[1] << 8));
  }
  std::int16_t i16() { return static_cast<std::int16_t>(u16()); }
  std::uint32_t u32() {
    std::uint8_t b[4] = {0, 0, 0, 0};
    take(b, 4);
    return static_cast<std::uint32_t>(b[0]) | (static_cast<std::uint32_t>(b[1]) << 8) |
           (static_cast<std::uint32_t>(b[2]) << 16) | (static_cast<std::uint32_t>(b[3]) << 24);
  }
  std::int32_t i32() { return static_cast<std::int32_t>(u32()); }
  void bytes(void* out, std::size_t n) { take(out, n); }
  // A fixed-width text field: up to the first NUL, never past the field.
  std::string text(std::size_t width) {
    std::string s;
    if (!check(width)) return s;
    const char* b = reinterpret_cast<const char*>(p_ + pos_);
    std::size_t n = 0;
    while (n < width && b[n] != '\0') ++n;
    s.assign(b, n);
    pos_ += width;
    return s;
  }

 private:
  bool check(std::size_t n) {
    if (!ok_ || n > size_ - pos_) { ok_ = false; return false; }
    return true;
  }
  bool seek_rel(std::size_t n) {
    if (!check(n)) return false;
    pos_ += n;
    return true;
  }
  void take(void* out, std::size_t n) {
    if (!check(n)) { std::memset(out, 0, n); return; }
    std::memcpy(out, p_ + pos_, n);
    pos_ += n;
  }

  const std::uint8_t* p_;
  std::size_t size_;
  std::size_t pos_ = 0;
  bool ok_ = true;
};

class LeWriter {
 public:
  LeWriter() = default;
  explicit LeWriter(std::size_t reserve) { buf_.reserve(reserve); }

  void u8(std::uint8_t v) { buf_.push_back(v); }
  void i8(std::int8_t v) { u8(static_cast<std::uint8_t>(v)); }
  void u16(std::uint16_t v) { u8(v & 0xff); u8(static_cast<std::uint8_t>(v >> 8)); }
  void i16(std::int16_t v) { u16(static_cast<std::uint16_t>(v)); }
  void u32(std::uint32_t v) { u16(v & 0xffff); u16(static_cast<std::uint16_t>(v >> 16)); }
  void i32(std::int32_t v) { u32(static_cast<std::uint32_t>(v)); }
  void bytes(const void* p, std::size_t n) {
    const auto* b = static_cast<const std::uint8_t*>(p);
    buf_.insert(buf_.end(), b, b + n);
  }
  // A fixed-width text field, cut to width - 1 so it always ends in NUL, padded with NULs.
  void text(std::string_view s, std::size_t width) {
    std::size_t n = s.size() < width ? s.size() : (width ? width - 1 : 0);
    bytes(s.data(), n);
    zeros(width - n);
  }
  void zeros(std::size_t n) { buf_.insert(buf_.end(), n, 0); }
  // Overwrite a 16-bit value already written (lengths known only at the end).
  void patch_u16(std::size_t at, std::uint16_t v) {
    buf_.at(at) = v & 0xff;
    buf_.at(at + 1) = static_cast<std::uint8_t>(v >> 8);
  }
  std::size_t size() const { return buf_.size(); }
  const std::vector<std::uint8_t>& data() const { return buf_; }
  std::vector<std::uint8_t> take() { return std::move(buf_); }

 private:
  std::vector<std::uint8_t> buf_;
};

}  // namespace sv
