/*
 * Each SecretBuffer owns one heap block and zeroes the block's full capacity before freeing it.
 * Growth goes through reserve, which copies into a new block and then calls release on the old
 * one; the destructor and move assignment use release too. size_ stays at or below capacity_, and
 * a null data_ goes with zero for both.
 */
#include "src/lib/secret.h"

#include <sodium.h>

#include <algorithm>
#include <cstring>
#include <utility>

namespace fenk {

void secure_wipe(void* data, size_t size) {
  if (size != 0) sodium_memzero(data, size);
}

SecretBuffer::SecretBuffer(const SecretBuffer& other) {
  reserve(other.size_);
  append(other.span());
}

SecretBuffer& SecretBuffer::operator=(const SecretBuffer& other) {
  if (this != &other) {
    clear();
    append(other.span());
  }
  return *this;
}

SecretBuffer::SecretBuffer(SecretBuffer&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      capacity_(std::exchange(other.capacity_, 0)) {}

// The source is left null with size 0, so its destructor frees nothing.
SecretBuffer& SecretBuffer::operator=(SecretBuffer&& other) noexcept {
  if (this != &other) {
    release();
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
    capacity_ = std::exchange(other.capacity_, 0);
  }
  return *this;
}

void SecretBuffer::reserve(size_t capacity) {
  if (capacity <= capacity_) return;
  auto* block = new uint8_t[capacity];
  if (size_ != 0) std::memcpy(block, data_, size_);
  // release sets size_ to 0, so the count is saved first.
  const size_t size = size_;
  release();
  data_ = block;
  size_ = size;
  capacity_ = capacity;
}

void SecretBuffer::resize(size_t size) {
  if (size > capacity_) reserve(size);
  if (size > size_) {
    std::memset(data_ + size_, 0, size - size_);
  } else {
    secure_wipe(data_ + size, size_ - size);
  }
  size_ = size;
}

void SecretBuffer::clear() {
  secure_wipe(data_, size_);
  size_ = 0;
}

void SecretBuffer::append(std::span<const uint8_t> bytes) {
  if (bytes.empty()) return;
  // The subtraction cannot wrap because size_ never exceeds capacity_. With capacity 16, size 10
  // and 30 new bytes, grow reserves max(40, 32, 16) = 40.
  if (bytes.size() > capacity_ - size_) grow(size_ + bytes.size());
  std::memcpy(data_ + size_, bytes.data(), bytes.size());
  size_ += bytes.size();
}

void SecretBuffer::grow(size_t needed) { reserve(std::max({needed, 2 * capacity_, size_t{16}})); }

void SecretBuffer::release() {
  if (data_ == nullptr) return;
  secure_wipe(data_, capacity_);
  delete[] data_;
  data_ = nullptr;
  size_ = 0;
  capacity_ = 0;
}

}  // namespace fenk
