// Buffers for secrets: the wallet seed and sealing keys, passphrases, and the bytes of the wallet
// file and of its JSON text. Each overwrites its memory with zeros over its whole allocated size at
// every reallocation and release, so no freed block keeps a copy.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace fenk {

// Overwrites `size` bytes at `data` with zeros in a way the compiler cannot drop.
void secure_wipe(void* data, size_t size);

// A growable byte buffer that wipes every block it gives up. Copies are independent buffers.
class SecretBuffer {
 public:
  SecretBuffer() = default;
  // An empty buffer with room for `capacity` bytes.
  explicit SecretBuffer(size_t capacity) { reserve(capacity); }
  SecretBuffer(const SecretBuffer& other);
  SecretBuffer& operator=(const SecretBuffer& other);
  SecretBuffer(SecretBuffer&& other) noexcept;
  SecretBuffer& operator=(SecretBuffer&& other) noexcept;
  ~SecretBuffer() { release(); }

  uint8_t* data() { return data_; }
  const uint8_t* data() const { return data_; }
  size_t size() const { return size_; }
  size_t capacity() const { return capacity_; }
  bool empty() const { return size_ == 0; }
  std::span<uint8_t> span() { return {data_, size_}; }
  std::span<const uint8_t> span() const { return {data_, size_}; }
  // The bytes as text; valid until the next change of the buffer.
  std::string_view view() const { return {reinterpret_cast<const char*>(data_), size_}; }

  // Makes room for at least `capacity` bytes; a new block gets the old bytes and the old one is wiped.
  void reserve(size_t capacity);
  // Sets the size; bytes added are zero.
  void resize(size_t size);
  // Size 0; the bytes are wiped, the block is kept.
  void clear();
  void push_back(uint8_t byte) {
    if (size_ == capacity_) grow(size_ + 1);
    data_[size_++] = byte;
  }
  void append(std::span<const uint8_t> bytes);
  void append(std::string_view text) { append({reinterpret_cast<const uint8_t*>(text.data()), text.size()}); }

 private:
  void grow(size_t needed);  // at least doubles
  void release();

  uint8_t* data_ = nullptr;
  size_t size_ = 0;
  size_t capacity_ = 0;
};

// A text held in a SecretBuffer (a passphrase, the plain seed's digits).
class SecretString {
 public:
  SecretString() = default;
  explicit SecretString(std::string_view text) { assign(text); }
  void assign(std::string_view text) {
    buffer_.clear();
    buffer_.append(text);
  }
  std::string_view view() const { return buffer_.view(); }
  size_t size() const { return buffer_.size(); }
  bool empty() const { return buffer_.empty(); }
  friend bool operator==(const SecretString& a, const SecretString& b) { return a.view() == b.view(); }

 private:
  SecretBuffer buffer_;
};

// N secret bytes in place (on the stack or inside another object), wiped when released.
template <size_t N>
class SecretArray {
 public:
  static constexpr size_t kSize = N;
  SecretArray() = default;
  SecretArray(const SecretArray&) = default;
  SecretArray& operator=(const SecretArray&) = default;
  ~SecretArray() { secure_wipe(bytes_.data(), N); }

  uint8_t* data() { return bytes_.data(); }
  const uint8_t* data() const { return bytes_.data(); }
  static constexpr size_t size() { return N; }
  std::span<uint8_t, N> span() { return std::span<uint8_t, N>(bytes_); }
  std::span<const uint8_t, N> span() const { return std::span<const uint8_t, N>(bytes_); }
  friend bool operator==(const SecretArray& a, const SecretArray& b) { return a.bytes_ == b.bytes_; }

 private:
  std::array<uint8_t, N> bytes_{};
};

// The 32-byte wallet seed every key derives from.
using Seed = SecretArray<32>;

}  // namespace fenk
