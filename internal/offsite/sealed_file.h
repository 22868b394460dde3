#pragma once
// The off-site backup file: a 32-byte header ("CVBK", version, cipher, chunk
// size, the backup id, a random nonce prefix) and then chunks of at most
// 256 KiB of plaintext, each sealed with AES-256-GCM under a nonce made of the
// prefix, the chunk's index and a last-chunk flag, with the header as
// additional data. A cut, extended, reordered or spliced file, a changed
// header and a wrong key all open with the one error ErrCorrupt.
//
// Both directions stream in constant memory. Stateless; safe from any thread.

#include <array>
#include <span>

#include "internal/base/error.h"
#include "internal/offsite/bytes.h"

namespace cv::offsite {

// "offsitebackup: corrupt or wrong-key backup"
extern const Error ErrCorrupt;

inline constexpr size_t kHeaderSize = 32;
inline constexpr size_t kChunkSize = 262144;  // 2^18 plaintext bytes
inline constexpr size_t kTagSize = 16;
inline constexpr size_t kMaxSealedChunk = kChunkSize + kTagSize;
using NoncePrefix = std::array<unsigned char, 7>;

// Writes the sealed file of the source's bytes to the sink under a 32-byte
// key. On an error the sink may already hold the header and earlier chunks.
Status Seal(const Sink& dst, std::span<const unsigned char> key, const Source& src, const BackupID& id);

// Checks and decrypts a sealed file whose header names expected, writing each
// chunk's plaintext only once that chunk has been authenticated. The output
// counts as complete only when Ok is returned.
Status Open(const Sink& dst, std::span<const unsigned char> key, const Source& src, const BackupID& expected);

struct Header {
  BackupID id{};
  NoncePrefix prefix{};
};
// Reads the first 32 bytes of a buffer as a header; ErrCorrupt unless they are one.
Result<Header> ParseHeader(std::span<const unsigned char> bytes);

// Seal with a given nonce prefix, for the published test vectors.
Status sealWithPrefix(const Sink& dst, std::span<const unsigned char> key, const Source& src, const BackupID& id,
                      const NoncePrefix& prefix);

}  // namespace cv::offsite
