#pragma once
// A queue of bytes taken from the front and added at the back, each in amortised
// constant time per byte (the front is given back only once it is half the store).
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace sv {

class ByteQueue {
 public:
  std::size_t size() const { return data_.size() - head_; }
  bool empty() const { return size() == 0; }
  const std::uint8_t* data() const { return data_.data() + head_; }

  void push_back(std::uint8_t b) { data_.push_back(b); }
  void append(const std::uint8_t* p, std::size_t n) { data_.insert(data_.end(), p, p + n); }
  void append(std::string_view s) {
    append(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
  }
  // Drops n bytes from the front (at most what is held).
  void consume(std::size_t n) {
    head_ += std::min(n, size());
    if (head_ == data_.size()) {
      clear();
    } else if (head_ >= 4096 && head_ * 2 >= data_.size()) {
      data_.erase(data_.begin(), data_.begin() + static_cast<std::ptrdiff_t>(head_));
      head_ = 0;
    }
  }
  // Copies up to n bytes from the front into out and drops them; the count taken.
  std::size_t take(std::uint8_t* out, std::size_t n) {
    std::size_t k = std::min(n, size());
    std::copy_n(data(), k, out);
    consume(k);
    return k;
  }
  void clear() {
    data_.clear();
    head_ = 0;
  }

 private:
  std::vector<std::uint8_t> data_;
  std::size_t head_ = 0;
};

}  // namespace sv
