#include "internal/base/sha256.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cerrno>
#include <new>

#include "internal/base/hex.h"
#include "internal/base/oserror.h"

namespace cv {

namespace {

// The digest's implementation, found once: named by EVP_sha256() it is
// looked up again in the provider tables at every use.
const EVP_MD* sha256Method() {
  static const EVP_MD* md = [] {
    const EVP_MD* fetched = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    return fetched ? fetched : EVP_sha256();
  }();
  return md;
}

}  // namespace

void SHA256Stream::Free::operator()(evp_md_ctx_st* md) const { EVP_MD_CTX_free(md); }

SHA256Stream::SHA256Stream() : md_(EVP_MD_CTX_new()) {
  // Initialising a built-in digest fails only when memory does.
  if (!md_ || EVP_DigestInit_ex(md_.get(), sha256Method(), nullptr) != 1) throw std::bad_alloc();
}

SHA256Stream::~SHA256Stream() = default;
SHA256Stream::SHA256Stream(SHA256Stream&&) noexcept = default;
SHA256Stream& SHA256Stream::operator=(SHA256Stream&&) noexcept = default;

void SHA256Stream::Update(std::string_view bytes) {
  if (!bytes.empty()) EVP_DigestUpdate(md_.get(), bytes.data(), bytes.size());
}

SHA256Sum SHA256Stream::Sum() {
  SHA256Sum out{};
  unsigned int n = 0;
  EVP_DigestFinal_ex(md_.get(), out.data(), &n);
  EVP_DigestInit_ex(md_.get(), sha256Method(), nullptr);
  return out;
}

std::string SHA256Stream::HexSum() {
  SHA256Sum d = Sum();
  return HexEncode(std::span<const unsigned char>(d));
}

SHA256Sum SHA256Of(std::string_view bytes) {
  SHA256Sum out{};
  unsigned int n = 0;
  // A built-in digest over bytes in memory fails only when memory does.
  EVP_Digest(bytes.data(), bytes.size(), out.data(), &n, sha256Method(), nullptr);
  return out;
}

Result<std::string> FileSHA256Hex(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(OSError("open", path, errno));
  SHA256Stream h;
  constexpr size_t kBlock = 64 << 10;
  std::unique_ptr<char[]> buf(new char[kBlock]);
  for (;;) {
    ssize_t n = ::read(fd, buf.get(), kBlock);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return Fail(OSError("read", path, err));
    }
    h.Update(std::string_view(buf.get(), static_cast<size_t>(n)));
  }
  ::close(fd);
  return h.HexSum();
}

}  // namespace cv
