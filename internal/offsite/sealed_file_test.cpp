/*
 * Checks the sealed format against fixed vectors, many kinds of damage, sizes around the chunk
 * boundary and failing streams. SealString and OpenString run the streaming functions over strings
 * in memory, and Records finds where each chunk lies, so that tests can cut, swap and join files
 * at exact places. The output of a failed open is kept beside its status, because what was written
 * before the failure is tested as well.
 */
#include "internal/offsite/sealed_file.h"

#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <functional>

#include "internal/base/hex.h"
#include "internal/offsite/key_store.h"
#include "internal/offsite/test_support.h"

namespace cv::offsite {
namespace {

using testing::IDFrom;
using testing::Pattern;
using testing::StringSink;
using testing::StringSource;
using testing::U8;
using testing::Unhex;

const std::string kKey(32, '\x42');
const BackupID kID = IDFrom("0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0");

// The step is how much the source hands out per read. At the default 100000 a full chunk of 262144
// bytes takes at least three reads, so short reads are exercised throughout.
std::string SealString(const std::string& plain, const std::string& key = kKey, const BackupID& id = kID,
                       size_t step = 100000) {
  std::string out;
  auto st = Seal(StringSink(out), U8(key), StringSource(plain, step), id);
  // EXPECT rather than ASSERT, which cannot be used in a function that returns a value. After a
  // failure the caller still gets whatever was written.
  EXPECT_TRUE(st) << (st ? "" : st.error().message());
  return out;
}

struct Opened {
  Status status;
  std::string out;
};
Opened OpenString(const std::string& file, const std::string& key = kKey, const BackupID& id = kID) {
  Opened o;
  o.status = Open(StringSink(o.out), U8(key), StringSource(file), id);
  return o;
}

// The chunk records after the header: offset and length of each.
std::vector<std::pair<size_t, size_t>> Records(const std::string& f) {
  std::vector<std::pair<size_t, size_t>> r;
  // Trusts the stored lengths, so it suits files straight from Seal. For the plaintext "abc" the
  // length field is 19, and the one record is at offset 32 with 23 bytes.
  for (size_t at = kHeaderSize; at + 4 <= f.size();) {
    auto b = U8(f);
    size_t l = (size_t{b[at]} << 24) | (size_t{b[at + 1]} << 16) | (size_t{b[at + 2]} << 8) | b[at + 3];
    r.emplace_back(at, 4 + l);
    at += 4 + l;
  }
  return r;
}

TEST(OffsiteFile, PublishedVectorsAreReproducedByteForByte) {
  auto vectors = testing::Vectors();
  ASSERT_EQ(vectors.size(), 3u);
  for (const auto& v : vectors) {
    SCOPED_TRACE(v["store_id"].get<std::string>());
    std::string key = Unhex(v["key_hex"].get<std::string>());
    BackupID id = IDFrom(v["backup_id"].get<std::string>());
    std::string plain;
    // Long plaintexts are given as a pattern and a length. The pattern is repeated past the length
    // and then cut: 4 bytes for length 10 makes three copies, trimmed from 12 to 10.
    if (v.contains("plaintext_hex")) {
      plain = Unhex(v["plaintext_hex"].get<std::string>());
    } else {
      std::string pat = Unhex(v["pattern_hex"].get<std::string>());
      size_t n = v["length"].get<size_t>();
      while (plain.size() < n) plain += pat;
      plain.resize(n);
    }
    // The file is sealed under the key derived for this store and backup, while the fingerprint is
    // taken from the key the vector starts with.
    auto derived = DeriveKey(U8(key), v["store_id"].get<std::string>(), id);
    ASSERT_TRUE(derived);
    EXPECT_EQ(HexEncode(derived->span()), v["derived_key_hex"].get<std::string>());
    EXPECT_EQ(Fingerprint(U8(key)), v["fingerprint"].get<std::string>());

    NoncePrefix prefix{};
    std::string p = Unhex(v["nonce_prefix_hex"].get<std::string>());
    std::memcpy(prefix.data(), p.data(), prefix.size());
    std::string file;
    ASSERT_TRUE(sealWithPrefix(StringSink(file), derived->span(), StringSource(plain), id, prefix));
    // A vector carries either the whole expected file or just its SHA-256.
    if (v.contains("file_hex")) {
      EXPECT_EQ(HexEncode(U8(file)), v["file_hex"].get<std::string>());
    } else {
      EXPECT_EQ(SHA256Hex(file), v["file_sha256"].get<std::string>());
    }
    std::string dk(reinterpret_cast<const char*>(derived->span().data()), kKeySize);
    auto opened = OpenString(file, dk, id);
    ASSERT_TRUE(opened.status);
    EXPECT_EQ(opened.out, plain);
  }
}

TEST(OffsiteFile, EveryKindOfDamageIsCorruptAndWritesNothingUnauthenticated) {
  // 614400 bytes make two full chunks and one of 90112, so there is a first, a middle and a last
  // record to damage.
  const std::string plain = Pattern(600 * 1024);
  const std::string file = SealString(plain);
  const std::string other = SealString(plain);  // same key and id, its own nonce prefix
  const auto rec = Records(file);
  ASSERT_EQ(rec.size(), 3u);
  // The offsets come from file but also fit other, since equal plaintext lengths give equal record
  // layouts.
  auto chunk = [&](const std::string& f, int i) { return f.substr(rec[i].first, rec[i].second); };
  // Overwrites just the first record's length field, at bytes 32 to 35, and leaves its data as it
  // was.
  auto withLength = [&](uint32_t l) {
    std::string f = file;
    f[32] = static_cast<char>(l >> 24);
    f[33] = static_cast<char>(l >> 16);
    f[34] = static_cast<char>(l >> 8);
    f[35] = static_cast<char>(l);
    return f;
  };
  std::string head = file.substr(0, kHeaderSize);
  std::string flipped_key = kKey;
  flipped_key[31] ^= 1;

  // The defaults let a case state only what differs from a correct open.
  struct Case {
    std::string name;
    std::string file;
    std::string key = kKey;
    BackupID id = kID;
  };
  // Cuts at a record boundary leave nothing but whole records, so only the last flag gives them
  // away. Lengths 15 and 262161 are one step outside the accepted range. The header taken from
  // another file has the expected id, so it passes ParseHeader and fails at the first chunk's tag.
  std::vector<Case> cases = {
      {"empty file", ""},
      {"inside the header", file.substr(0, 20)},
      {"only the header", head},
      {"inside the first length", file.substr(0, 34)},
      {"inside a chunk", file.substr(0, 32 + 4 + 1000)},
      {"at a chunk boundary", file.substr(0, rec[1].first)},
      {"after the second chunk", file.substr(0, rec[2].first)},
      {"inside the last length", file.substr(0, rec[2].first + 2)},
      {"last chunk short by a byte", file.substr(0, file.size() - 1)},
      {"extended by a byte", file + "x"},
      {"extended by a chunk", file + chunk(file, 1)},
      {"first two chunks swapped", head + chunk(file, 1) + chunk(file, 0) + chunk(file, 2)},
      {"a chunk repeated", head + chunk(file, 0) + chunk(file, 0) + chunk(file, 2)},
      {"a chunk dropped", head + chunk(file, 0) + chunk(file, 2)},
      {"a chunk spliced from another file", head + chunk(file, 0) + chunk(other, 1) + chunk(file, 2)},
      {"another file's header", other.substr(0, kHeaderSize) + file.substr(kHeaderSize)},
      {"length 15", withLength(15)},
      {"length 262161", withLength(262161)},
      {"a ciphertext bit", [&] { std::string f = file; f[rec[1].first + 100] ^= 4; return f; }()},
      {"a tag bit", [&] { std::string f = file; f[rec[2].first + rec[2].second - 1] ^= 1; return f; }()},
      {"another expected id", file, kKey, IDFrom("0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f1")},
      {"a key one bit off", file, flipped_key},
  };
  for (size_t i = 0; i < kHeaderSize; ++i) {
    std::string f = file;
    // XOR 3 turns the 1 in bytes 4 and 5 into 2, where XOR 1 would give 0. Changed id bytes fail
    // the comparison with the expected id; changed prefix bytes, 24 to 30, are found only by the
    // first chunk's tag.
    f[i] ^= (i == 4 || i == 5) ? 3 : 1;  // version 2, cipher 2, shift 19, and every other byte
    cases.push_back({"header byte " + std::to_string(i), f});
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto o = OpenString(c.file, c.key, c.id);
    ASSERT_FALSE(o.status);
    EXPECT_TRUE(Is(o.status.error(), ErrCorrupt)) << o.status.error().message();
    EXPECT_EQ(o.status.error().message(), "offsitebackup: corrupt or wrong-key backup");
    // Only whole authenticated chunks, and never all of them.
    EXPECT_EQ(o.out.size() % kChunkSize, 0u);
    // Some output is allowed. For the cut after the second chunk, chunk 0 opens and 262144 bytes
    // are written; chunk 1 is then taken for the last and fails.
    EXPECT_LT(o.out.size(), plain.size());
    EXPECT_EQ(o.out, plain.substr(0, o.out.size()));
  }
  // The undamaged file must still open, or the failures above would prove nothing.
  EXPECT_EQ(OpenString(file).out, plain);
}

TEST(OffsiteFile, SizesGiveTheSizeFormulaAndOneLastChunk) {
  for (size_t n : {size_t{0}, size_t{1}, size_t{262143}, size_t{262144}, size_t{262145}, size_t{3 * 262144}}) {
    SCOPED_TRACE(n);
    const std::string plain = Pattern(n);
    // A source that hands out 1000 bytes at a time still fills whole chunks.
    const std::string file = SealString(plain, kKey, kID, 1000);
    // Rounds up, except that empty input still has one chunk. For 262145 bytes that is 2 chunks
    // and a file of 32 + 2 * 20 + 262145 = 262217 bytes.
    size_t chunks = n == 0 ? 1 : (n + kChunkSize - 1) / kChunkSize;
    EXPECT_EQ(file.size(), kHeaderSize + chunks * (4 + kTagSize) + n);
    auto rec = Records(file);
    ASSERT_EQ(rec.size(), chunks);
    // Written as i + 1 < size because size - 1 would wrap for an empty list.
    for (size_t i = 0; i + 1 < rec.size(); ++i) EXPECT_EQ(rec[i].second, 4 + kMaxSealedChunk);
    // Opening succeeds only when the last record alone carries the last flag.
    auto o = OpenString(file);
    ASSERT_TRUE(o.status) << o.status.error().message();
    EXPECT_EQ(o.out, plain);
    if (chunks > 1) {
      // Without its final record the file ends in a chunk that was sealed with flag 0, so it must
      // not open.
      EXPECT_FALSE(OpenString(file.substr(0, rec.back().first)).status);
    }
  }
}

TEST(OffsiteFile, TwoSealsOfOneInputDifferInEveryChunk) {
  const std::string plain = Pattern(2 * kChunkSize + 5);
  const std::string a = SealString(plain), b = SealString(plain);
  // Bytes 24 to 30 of the header hold the random prefix.
  EXPECT_NE(a.substr(24, 7), b.substr(24, 7));
  auto ra = Records(a), rb = Records(b);
  ASSERT_EQ(ra.size(), 3u);
  for (size_t i = 0; i < ra.size(); ++i) {
    // Skips the four length bytes, which are the same in both files, and compares only ciphertext
    // and tag.
    EXPECT_NE(a.substr(ra[i].first + 4, ra[i].second - 4), b.substr(rb[i].first + 4, rb[i].second - 4)) << i;
  }
}

TEST(OffsiteFile, KeysOfAnotherSizeAndFailingStreamsAreReported) {
  std::string out;
  auto sealed = Seal(StringSink(out), U8(std::string(31, 'k')), StringSource("x"), kID);
  ASSERT_FALSE(sealed);
  EXPECT_EQ(sealed.error().message(), "offsitebackup: key must be 32 bytes");
  // The key is checked before the header is written, so the sink has received nothing.
  EXPECT_TRUE(out.empty());
  auto opened = OpenString(SealString("x"), std::string(33, 'k'));
  ASSERT_FALSE(opened.status);
  EXPECT_EQ(opened.status.error().message(), "offsitebackup: key must be 32 bytes");

  // A failing source or sink is handed back as it is, not as damage.
  const Error broken("disk on fire");
  Source bad = [&](char*, size_t) -> Result<size_t> { return Fail(broken); };
  EXPECT_TRUE(Is(Seal(StringSink(out), U8(kKey), bad, kID).error(), broken));
  EXPECT_TRUE(Is(Open(StringSink(out), U8(kKey), bad, kID).error(), broken));
  Sink full = [&](std::string_view) -> Status { return Fail(broken); };
  // The file has to be a good one here: the sink is first called after a chunk has been
  // authenticated.
  EXPECT_TRUE(Is(Open(full, U8(kKey), StringSource(SealString("abc")), kID).error(), broken));
}

TEST(OffsiteFile, ParseHeaderNeedsAWholeHeader) {
  std::string file = SealString("abc");
  auto h = ParseHeader(U8(file));
  ASSERT_TRUE(h);
  EXPECT_EQ(h->id, kID);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(h->prefix.data()), 7), file.substr(24, 7));
  // One byte short of a header; the call above shows that a longer buffer is accepted.
  EXPECT_TRUE(Is(ParseHeader(U8(file.substr(0, 31))).error(), ErrCorrupt));
}

}  // namespace
}  // namespace cv::offsite
