#pragma once
// A byte buffer that is overwritten with zeros, spare capacity included, before
// its memory goes back: plaintext, key material and the unprotected content of
// local transfer files live only in these.

#include <algorithm>
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

#include "support/crypto.hpp"

namespace quarrybox::transfer {

class SecretBytes {
 public:
  SecretBytes() = default;
  explicit SecretBytes(std::string_view bytes) { assign(bytes); }
  ~SecretBytes() { wipe_all(); }
  SecretBytes(SecretBytes&& other) noexcept : data_(std::move(other.data_)) { other.wipe_all(); }
  SecretBytes& operator=(SecretBytes&& other) noexcept {
    if (this != &other) {
      wipe_all();
      data_ = std::move(other.data_);
      other.wipe_all();
    }
    return *this;
  }
  SecretBytes(const SecretBytes&) = delete;
  SecretBytes& operator=(const SecretBytes&) = delete;

  // Reserves first, so that no reallocation leaves an unwiped copy behind.
  void assign(std::string_view bytes) {
    wipe_all();
    data_.reserve(bytes.size());
    data_.assign(bytes.data(), bytes.size());
  }
  // Growth beyond the reserved capacity wipes the old block itself.
  void reserve(std::size_t n) {
    if (n <= data_.capacity()) return;
    std::string bigger;
    bigger.reserve(n);
    bigger.assign(data_);
    wipe_all();
    data_ = std::move(bigger);
  }
  void append(std::string_view bytes) {
    if (data_.size() + bytes.size() > data_.capacity()) reserve((data_.size() + bytes.size()) * 2);
    data_.append(bytes.data(), bytes.size());
  }
  void push_back(char c) { append(std::string_view(&c, 1)); }
  // Gives room for n more bytes to be filled in place.
  char* extend(std::size_t n) {
    if (data_.size() + n > data_.capacity())
      reserve(std::max(data_.size() + n, data_.capacity() * 2));
    const std::size_t old = data_.size();
    data_.resize(old + n);
    return data_.data() + old;
  }
  void resize_down(std::size_t n) {
    if (n < data_.size()) {
      velmora::crypto::wipe(data_.data() + n, data_.size() - n);
      data_.resize(n);
    }
  }

  std::string_view view() const { return data_; }
  const char* data() const { return data_.data(); }
  char* data() { return data_.data(); }
  const unsigned char* bytes() const {
    return reinterpret_cast<const unsigned char*>(data_.data());
  }
  unsigned char* bytes() { return reinterpret_cast<unsigned char*>(data_.data()); }
  std::size_t size() const { return data_.size(); }
  bool empty() const { return data_.empty(); }
  friend bool operator==(const SecretBytes& a, const SecretBytes& b) { return a.data_ == b.data_; }

 private:
  void wipe_all() {
    velmora::crypto::wipe(data_.data(), data_.capacity());
    data_.clear();
  }
  std::string data_;
};

}  // namespace quarrybox::transfer
