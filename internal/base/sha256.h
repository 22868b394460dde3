#pragma once
// SHA-256 over bytes that come in pieces (a file, a download, an archive
// being written) and over a whole file, beside SHA256Hex in hex.h for bytes
// held at once. A SHA256Stream belongs to one thread at a time; the rest is
// pure and safe from any thread.

#include <array>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "internal/base/error.h"

struct evp_md_ctx_st;

namespace cv {

using SHA256Sum = std::array<unsigned char, 32>;

class SHA256Stream {
 public:
  SHA256Stream();  // throws std::bad_alloc when OpenSSL has no memory for it
  ~SHA256Stream();
  SHA256Stream(SHA256Stream&&) noexcept;
  SHA256Stream& operator=(SHA256Stream&&) noexcept;

  void Update(std::string_view bytes);
  void Update(std::span<const unsigned char> bytes) {
    Update(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  }
  // The digest of everything fed so far; the stream starts afresh after it.
  SHA256Sum Sum();
  // The same as 64 lower-case digits.
  std::string HexSum();

 private:
  struct Free {
    void operator()(evp_md_ctx_st* md) const;
  };
  std::unique_ptr<evp_md_ctx_st, Free> md_;
};

// The digest of bytes held at once.
SHA256Sum SHA256Of(std::string_view bytes);
inline SHA256Sum SHA256Of(std::span<const unsigned char> bytes) {
  return SHA256Of(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

// The SHA-256 of the file at path as 64 lower-case digits, read in blocks;
// "open <path>: ..." or "read <path>: ..." (errno kept) when it cannot be read.
Result<std::string> FileSHA256Hex(const std::string& path);

}  // namespace cv
