/*
 * Turns a byte stream into the sealed backup format and back, one chunk at a time. Sealing reads
 * one chunk ahead, so that the nonce of the final chunk can carry the last flag. Opening learns
 * the same fact from the input ending after a record, and rebuilds the nonce from it, so a wrong
 * belief about the end fails the tag check. The header bytes are authenticated again with each
 * chunk, which ties all of them to one backup id and prefix. Each call makes its own cipher
 * context and buffers.
 */
#include "internal/offsite/sealed_file.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cstring>
#include <memory>
#include <vector>


namespace cv::offsite {

const Error ErrCorrupt("offsitebackup: corrupt or wrong-key backup");

namespace {

constexpr unsigned char kVersion = 1;
constexpr unsigned char kCipherAESGCM = 1;
// Must agree with kChunkSize: 1 << 18 is 262144. The file records the shift, while the buffers are
// sized by the constant.
constexpr unsigned char kChunkShift = 18;
// Seven prefix bytes, four index bytes and one flag byte.
constexpr size_t kNonceSize = 12;

struct CtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using GCM = std::unique_ptr<EVP_CIPHER_CTX, CtxFree>;

Result<GCM> newGCM(std::span<const unsigned char> key, bool encrypt) {
  if (key.size() != kKeySize) return Fail(Errorf("offsitebackup: key must be {} bytes", kKeySize));
  GCM c(EVP_CIPHER_CTX_new());
  // The order matters: the nonce length can only be set once the cipher is chosen, and the key
  // goes in last. Later calls pass just a nonce, so the key set here serves all chunks of the
  // file.
  if (!c || EVP_CipherInit_ex(c.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr, encrypt ? 1 : 0) != 1 ||
      EVP_CIPHER_CTX_ctrl(c.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kNonceSize), nullptr) != 1 ||
      EVP_CipherInit_ex(c.get(), nullptr, nullptr, key.data(), nullptr, encrypt ? 1 : 0) != 1) {
    return Fail(Error("offsitebackup: AES-256-GCM unavailable"));
  }
  return c;
}

// The index is big-endian, so chunk 258 as the last one ends in 00 00 01 02 01. Under one key and
// prefix no two indexes give the same nonce, which GCM depends on; 32 bits are enough for 1 PiB of
// plaintext.
std::array<unsigned char, kNonceSize> nonce(const NoncePrefix& prefix, uint32_t index, bool last) {
  std::array<unsigned char, kNonceSize> n{};
  std::memcpy(n.data(), prefix.data(), prefix.size());
  n[7] = static_cast<unsigned char>(index >> 24);
  n[8] = static_cast<unsigned char>(index >> 16);
  n[9] = static_cast<unsigned char>(index >> 8);
  n[10] = static_cast<unsigned char>(index);
  n[11] = last ? 1 : 0;
  return n;
}

// Bytes 7 and 31 are left at zero by the initialiser, and ParseHeader refuses a header where they
// are not.
std::array<unsigned char, kHeaderSize> header(const BackupID& id, const NoncePrefix& prefix) {
  std::array<unsigned char, kHeaderSize> h{};
  std::memcpy(h.data(), "CVBK", 4);
  h[4] = kVersion;
  h[5] = kCipherAESGCM;
  h[6] = kChunkShift;
  std::memcpy(h.data() + 8, id.data(), id.size());
  std::memcpy(h.data() + 24, prefix.data(), prefix.size());
  return h;
}

std::string_view chars(std::span<const unsigned char> b) {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}

struct Filled {
  size_t n = 0;
  bool ended = false;  // the source reported its end before the buffer was full
};

// Reads until buf is full or the source ends.
Result<Filled> fill(const Source& src, std::span<unsigned char> buf) {
  Filled f;
  // Only a read of 0 bytes counts as the end. If the data ends exactly where the buffer does,
  // ended stays false and the next fill returns n 0 with ended true.
  while (f.n < buf.size()) {
    auto got = src(reinterpret_cast<char*>(buf.data()) + f.n, buf.size() - f.n);
    if (!got) return Fail(got.error());
    if (*got == 0) {
      f.ended = true;
      break;
    }
    // Callers use n as a length over buf, so a source that claims more than it was asked for must
    // not push it past the end.
    f.n += std::min(*got, buf.size() - f.n);
  }
  return f;
}

// Seals one chunk into out (length, ciphertext, tag); out must hold 4 + n + 16 bytes.
Status sealChunk(EVP_CIPHER_CTX* c, std::span<const unsigned char> plain, std::span<const unsigned char> aad,
                 const std::array<unsigned char, kNonceSize>& iv, unsigned char* out) {
  // The length counts ciphertext and tag but not its own four bytes: 3 plaintext bytes give 19,
  // stored as 00 00 00 13.
  uint32_t len = static_cast<uint32_t>(plain.size() + kTagSize);
  out[0] = static_cast<unsigned char>(len >> 24);
  out[1] = static_cast<unsigned char>(len >> 16);
  out[2] = static_cast<unsigned char>(len >> 8);
  out[3] = static_cast<unsigned char>(len);
  int n = 0;
  int fin = 0;
  // Nonce, additional data (null output), plaintext, final, tag: GCM yields the tag only after the
  // final call. Ciphertext is as long as the plaintext, so the tag starts at 4 + plain.size().
  if (EVP_EncryptInit_ex(c, nullptr, nullptr, nullptr, iv.data()) != 1 ||
      EVP_EncryptUpdate(c, nullptr, &n, aad.data(), static_cast<int>(aad.size())) != 1 ||
      EVP_EncryptUpdate(c, out + 4, &n, plain.data(), static_cast<int>(plain.size())) != 1 ||
      EVP_EncryptFinal_ex(c, out + 4 + n, &fin) != 1 ||
      EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagSize), out + 4 + plain.size()) != 1) {
    return Fail(Error("offsitebackup: seal chunk failed"));
  }
  return Ok();
}

}  // namespace

// A prefix must not be used twice with one key, since both files would then share nonces. Seal
// draws a random one for each file.
Status sealWithPrefix(const Sink& dst, std::span<const unsigned char> key, const Source& src, const BackupID& id,
                      const NoncePrefix& prefix) {
  auto gcm = newGCM(key, true);
  if (!gcm) return Fail(gcm.error());
  const auto hdr = header(id, prefix);
  if (auto st = dst(chars(hdr)); !st) return st;

  std::vector<unsigned char> cur(kChunkSize), next(kChunkSize), out(4 + kMaxSealedChunk);
  auto first = fill(src, cur);
  if (!first) return Fail(first.error());
  Filled have = *first;
  for (uint32_t index = 0;; ++index) {
    // A short first fill needs no look-ahead. An empty source ends here too, with have.n 0, and is
    // sealed as one empty chunk: 32 + 4 + 16 = 52 bytes.
    bool last = have.ended;
    Filled ahead;
    if (!last) {
      auto a = fill(src, next);
      if (!a) return Fail(a.error());
      ahead = *a;
      // With exactly 262144 bytes the look-ahead finds nothing, so chunk 0 gets the flag and no
      // empty chunk follows. With 262145 it holds one byte, and chunk 1 is the last.
      last = ahead.ended && ahead.n == 0;
    }
    auto st = sealChunk(gcm->get(), std::span(cur.data(), have.n), hdr, nonce(prefix, index, last), out.data());
    if (!st) return st;
    if (auto w = dst(chars(std::span(out.data(), 4 + have.n + kTagSize))); !w) return w;
    if (last) break;
    std::swap(cur, next);
    have = ahead;
  }
  zero(cur);
  zero(next);
  return Ok();
}

Status Seal(const Sink& dst, std::span<const unsigned char> key, const Source& src, const BackupID& id) {
  if (key.size() != kKeySize) return Fail(Errorf("offsitebackup: key must be {} bytes", kKeySize));
  NoncePrefix prefix{};
  if (RAND_bytes(prefix.data(), static_cast<int>(prefix.size())) != 1) {
    Error cause("crypto/rand: random source failed");
    return Fail(Errorw(fmt::format("offsitebackup: nonce prefix: {}", cause), {cause}));
  }
  return sealWithPrefix(dst, key, src, id, prefix);
}

Result<Header> ParseHeader(std::span<const unsigned char> b) {
  // The size is tested first, so that the indexes after it stay inside b.
  if (b.size() < kHeaderSize || std::memcmp(b.data(), "CVBK", 4) != 0 || b[4] != kVersion || b[5] != kCipherAESGCM ||
      b[6] != kChunkShift || b[7] != 0 || b[31] != 0) {
    return Fail(ErrCorrupt);
  }
  Header h;
  std::memcpy(h.id.data(), b.data() + 8, h.id.size());
  std::memcpy(h.prefix.data(), b.data() + 24, h.prefix.size());
  return h;
}

Status Open(const Sink& dst, std::span<const unsigned char> key, const Source& src, const BackupID& expected) {
  auto gcm = newGCM(key, false);
  if (!gcm) return Fail(gcm.error());
  // The end of data where more was due is damage, like any other.
  auto exact = [&](std::span<unsigned char> buf) -> Result<size_t> {
    auto f = fill(src, buf);
    if (!f) return Fail(f.error());
    return f->n;
  };

  std::array<unsigned char, kHeaderSize> hdr{};
  auto got = exact(hdr);
  if (!got) return Fail(got.error());
  if (*got != hdr.size()) return Fail(ErrCorrupt);
  auto h = ParseHeader(hdr);
  if (!h || h->id != expected) return Fail(ErrCorrupt);

  std::array<unsigned char, 4> len{};
  got = exact(len);
  if (!got) return Fail(got.error());
  if (*got != len.size()) return Fail(ErrCorrupt);

  std::vector<unsigned char> sealed(kMaxSealedChunk), plain(kChunkSize);
  auto wipe = [&] { zero(plain); };
  for (uint32_t index = 0;; ++index) {
    uint32_t l = (uint32_t{len[0]} << 24) | (uint32_t{len[1]} << 16) | (uint32_t{len[2]} << 8) | len[3];
    // Checked before use: below 16 the subtraction for n would wrap, and above 262160 the read
    // would run past sealed.
    if (l < kTagSize || l > kMaxSealedChunk) return Fail(ErrCorrupt);
    got = exact(std::span(sealed.data(), l));
    if (!got) return Fail(got.error());
    if (*got != l) return Fail(ErrCorrupt);
    // The next length is read before this chunk is opened, because finding nothing there is what
    // makes this chunk the last. One to three bytes mean a cut file.
    got = exact(len);
    if (!got) return Fail(got.error());
    if (*got != 0 && *got != len.size()) return Fail(ErrCorrupt);
    bool last = *got == 0;

    size_t n = l - kTagSize;
    auto iv = nonce(h->prefix, index, last);
    int out = 0;
    EVP_CIPHER_CTX* c = gcm->get();
    bool ok = EVP_DecryptInit_ex(c, nullptr, nullptr, nullptr, iv.data()) == 1 &&
              EVP_DecryptUpdate(c, nullptr, &out, hdr.data(), static_cast<int>(hdr.size())) == 1 &&
              EVP_DecryptUpdate(c, plain.data(), &out, sealed.data(), static_cast<int>(n)) == 1 &&
              EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagSize), sealed.data() + n) == 1;
    int fin = 0;
    // The tag is compared in the final call, so until it returns 1 the bytes in plain must not
    // reach the sink.
    if (!ok || EVP_DecryptFinal_ex(c, plain.data() + out, &fin) != 1) {
      wipe();
      return Fail(ErrCorrupt);
    }
    auto st = dst(chars(std::span(plain.data(), n)));
    if (!st) {
      wipe();
      return st;
    }
    if (last) break;
  }
  wipe();
  return Ok();
}

}  // namespace cv::offsite
