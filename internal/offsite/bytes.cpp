/*
 * Wipes key buffers through OPENSSL_cleanse and adapts a file descriptor, which the caller keeps
 * open and closes, to the Sink and Source callbacks.
 */
#include "internal/offsite/bytes.h"

#include <openssl/crypto.h>
#include <unistd.h>

#include <cerrno>

#include <algorithm>

#include "internal/base/oserror.h"

namespace cv::offsite {

void zero(std::span<unsigned char> b) {
  if (!b.empty()) OPENSSL_cleanse(b.data(), b.size());
}
void zero(std::span<char> b) {
  if (!b.empty()) OPENSSL_cleanse(b.data(), b.size());
}

SecretKey::SecretKey(std::span<const unsigned char> b) {
  bytes_.fill(0);
  // Longer input is cut at 32 bytes; after 16 bytes the second half stays zero.
  std::copy_n(b.begin(), std::min(b.size(), bytes_.size()), bytes_.begin());
}

Sink fdSink(int fd) {
  return [fd](std::string_view b) -> Status {
    // write may take less than asked: if 60 of 100 bytes go out, the next pass sends the other 40.
    for (size_t done = 0; done < b.size();) {
      ssize_t n = ::write(fd, b.data() + done, b.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return Fail(OSError("write", "", errno));
      done += static_cast<size_t>(n);
    }
    return Ok();
  };
}

Source fdSource(int fd) {
  return [fd](char* buf, size_t size) -> Result<size_t> {
    for (;;) {
      ssize_t n = ::read(fd, buf, size);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return Fail(OSError("read", "", errno));
      return static_cast<size_t>(n);
    }
  };
}

}  // namespace cv::offsite
