#pragma once
// Byte buffers and read-only views that keep their owner alive.

#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "platform/counting_alloc.h"

namespace vpc::pdf {

using Bytes = std::vector<uint8_t>;

// Bytes that a document is read from. Either owns its buffer or views memory
// that the caller keeps alive (the in-memory signing path views the caller's
// input and never copies it).
class ByteSource {
 public:
  ByteSource() = default;
  static ByteSource view(std::span<const uint8_t> bytes) {
    ByteSource s;
    s.view_ = bytes;
    return s;
  }
  static ByteSource own(Bytes bytes) { return own_buffer(std::move(bytes)); }
  static ByteSource own(CountedBytes bytes) { return own_buffer(std::move(bytes)); }
  // Views bytes that `owner` keeps alive (a file mapping, for one).
  static ByteSource shared(std::shared_ptr<const void> owner, std::span<const uint8_t> bytes) {
    ByteSource s;
    s.view_ = bytes;
    s.owner_ = std::move(owner);
    return s;
  }
  std::span<const uint8_t> bytes() const { return view_; }
  size_t size() const { return view_.size(); }
  bool empty() const { return view_.empty(); }

 private:
  template <class Buffer>
  static ByteSource own_buffer(Buffer bytes) {
    ByteSource s;
    auto owned = std::make_shared<const Buffer>(std::move(bytes));
    s.view_ = std::span<const uint8_t>(owned->data(), owned->size());
    s.owner_ = std::move(owned);
    return s;
  }

  std::span<const uint8_t> view_;
  std::shared_ptr<const void> owner_;
};

// For plain and counted buffers alike.
template <class Alloc>
void append(std::vector<uint8_t, Alloc>& out, std::string_view text) {
  out.insert(out.end(), text.begin(), text.end());
}
template <class Alloc>
void append(std::vector<uint8_t, Alloc>& out, std::span<const uint8_t> bytes) {
  out.insert(out.end(), bytes.begin(), bytes.end());
}
inline std::string_view as_text(std::span<const uint8_t> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}
inline std::span<const uint8_t> as_bytes(std::string_view text) {
  return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

}  // namespace vpc::pdf
