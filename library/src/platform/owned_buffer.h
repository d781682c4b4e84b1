#pragma once
// A byte block from the counting heap with exactly its length: the form in
// which the signed PDF and the CMS leave the library.

#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>

#include "platform/counting_alloc.h"

namespace vpc {

class OwnedBuffer {
 public:
  OwnedBuffer() = default;
  // Null data() when the heap refuses.
  static OwnedBuffer allocate(size_t len) {
    OwnedBuffer b;
    if (len == 0) return b;
    b.data_ = static_cast<uint8_t*>(counting_alloc_result(len));
    if (b.data_) b.len_ = len;
    return b;
  }
  OwnedBuffer(OwnedBuffer&& o) noexcept : data_(std::exchange(o.data_, nullptr)), len_(std::exchange(o.len_, 0)) {}
  OwnedBuffer& operator=(OwnedBuffer&& o) noexcept {
    if (this != &o) {
      reset();
      data_ = std::exchange(o.data_, nullptr);
      len_ = std::exchange(o.len_, 0);
    }
    return *this;
  }
  OwnedBuffer(const OwnedBuffer&) = delete;
  OwnedBuffer& operator=(const OwnedBuffer&) = delete;
  ~OwnedBuffer() { reset(); }

  uint8_t* data() const { return data_; }
  size_t size() const { return len_; }
  bool empty() const { return len_ == 0; }
  std::span<const uint8_t> view() const { return {data_, len_}; }
  std::span<uint8_t> span() { return {data_, len_}; }

  // Hands the block to a result record; the release function frees it.
  uint8_t* release() {
    len_ = 0;
    return std::exchange(data_, nullptr);
  }
  void reset() {
    if (data_) counting_dealloc_result(data_, len_);
    data_ = nullptr;
    len_ = 0;
  }

 private:
  uint8_t* data_ = nullptr;
  size_t len_ = 0;
};

}  // namespace vpc
