#pragma once
// Byte buffers of the off-site backup engine: the source and sink a sealed
// file streams through, a backup id, and a key buffer that wipes itself so
// that no way out of a function leaves key bytes behind in memory.

#include <array>
#include <cstddef>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace cv::offsite {

// Fills buf with up to size bytes; 0 only at the end of the data.
using Source = std::function<Result<size_t>(char* buf, size_t size)>;
// Takes bytes in order; an error ends the stream.
using Sink = std::function<Status(std::string_view bytes)>;

// A sink over an open file descriptor, and a source over one.
Sink fdSink(int fd);
Source fdSource(int fd);

inline constexpr size_t kKeySize = 32;
using BackupID = std::array<unsigned char, 16>;

// Overwrites a buffer with zeros in a way the compiler keeps.
void zero(std::span<unsigned char> b);
void zero(std::span<char> b);

// A 32-byte key, wiped when it goes. Moving leaves the source wiped.
class SecretKey {
 public:
  SecretKey() { bytes_.fill(0); }
  explicit SecretKey(std::span<const unsigned char> b);
  ~SecretKey() { zero(bytes_); }
  SecretKey(const SecretKey&) = delete;
  SecretKey& operator=(const SecretKey&) = delete;
  SecretKey(SecretKey&& o) noexcept : bytes_(o.bytes_) { zero(o.bytes_); }
  SecretKey& operator=(SecretKey&& o) noexcept {
    bytes_ = o.bytes_;
    zero(o.bytes_);
    return *this;
  }

  std::span<const unsigned char> span() const { return bytes_; }
  std::span<unsigned char> mut() { return bytes_; }
  void clear() { zero(bytes_); }

 private:
  std::array<unsigned char, kKeySize> bytes_;
};

}  // namespace cv::offsite
