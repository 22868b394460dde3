#include "internal/db/uuid.h"

#include <openssl/rand.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <vector>

#include "internal/base/hex.h"

namespace cv::db {

namespace {

std::string text(const std::array<uint8_t, 16>& b) {
  std::string out = HexEncode(std::span<const unsigned char>(b));
  for (size_t at : {20, 16, 12, 8}) out.insert(at, 1, '-');
  return out;
}

Status randomBytes(std::array<uint8_t, 16>& b) {
  if (RAND_bytes(b.data(), static_cast<int>(b.size())) != 1) return Fail(Error("uuid: random source failed"));
  return Ok();
}

// The random part of time-ordered ids and of pooled random ones, drawn from
// the random source a few hundred bytes at a time: a sale writes some forty
// of them and a basket makes one for each line, and one draw of the source
// costs as much as a hundred bytes. Per thread; a child process draws afresh
// rather than repeating its parent's.
constexpr size_t kPoolBytes = 640;
Status pooledRandom(uint8_t* out, size_t n) {
  struct Pool {
    pid_t pid = -1;
    size_t used = 0;
    std::array<uint8_t, kPoolBytes> bytes{};
  };
  thread_local Pool pool;
  const pid_t pid = ::getpid();
  if (pool.pid != pid || pool.used + n > pool.bytes.size()) {
    pool.pid = -1;
    if (RAND_bytes(pool.bytes.data(), static_cast<int>(pool.bytes.size())) != 1) {
      return Fail(Error("uuid: random source failed"));
    }
    pool.pid = pid;
    pool.used = 0;
  }
  std::copy_n(pool.bytes.begin() + static_cast<std::ptrdiff_t>(pool.used), n, out);
  pool.used += n;
  return Ok();
}

constexpr size_t kOrderedRandom = 10;

std::string version4(std::array<uint8_t, 16>& b) {
  b[6] = static_cast<uint8_t>((b[6] & 0x0f) | 0x40);  // version 4
  b[8] = static_cast<uint8_t>((b[8] & 0x3f) | 0x80);  // RFC 4122 variant
  return text(b);
}

}  // namespace

Result<std::string> NewOrderedUUID() {
  std::array<uint8_t, 16> b{};
  if (auto st = pooledRandom(b.data() + (b.size() - kOrderedRandom), kOrderedRandom); !st) return Fail(st.error());
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  const auto t = static_cast<uint64_t>(ms);
  for (int i = 0; i < 6; ++i) b[i] = static_cast<uint8_t>(t >> (8 * (5 - i)));
  b[6] = static_cast<uint8_t>((b[6] & 0x0f) | 0x70);  // version 7
  b[8] = static_cast<uint8_t>((b[8] & 0x3f) | 0x80);  // RFC 4122 variant
  return text(b);
}

Result<std::string> NewUUID() {
  std::array<uint8_t, 16> b{};
  if (auto st = randomBytes(b); !st) return Fail(st.error());
  return version4(b);
}

Result<std::string> NewPooledUUID() {
  std::array<uint8_t, 16> b{};
  if (auto st = pooledRandom(b.data(), b.size()); !st) return Fail(st.error());
  return version4(b);
}

Result<std::string> RandomHex(size_t bytes) {
  std::vector<unsigned char> b(bytes);
  if (bytes > 0 && RAND_bytes(b.data(), static_cast<int>(b.size())) != 1) return Fail(Error("random source failed"));
  return HexEncode(std::span<const unsigned char>(b));
}

}  // namespace cv::db
