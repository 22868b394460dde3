/*
 * Turns a comma-separated key list into Key values and checks a signature file against them.
 * ParseKeys derives each ID through KeyID, and Verify depends on those IDs to pair signature lines
 * with keys. Verify parses the whole file before checking any signature, so a malformed line wins
 * over a valid one, and verifyOne then makes the Ed25519 decision.
 */
#include "internal/releasesig/releasesig.h"

#include <openssl/evp.h>

#include <memory>

#include "internal/base/base64.h"
#include "internal/base/hex.h"
#include "internal/base/text.h"

namespace cv::releasesig {

const Error ErrNoKeys("no release keys configured");
const Error ErrMalformed("malformed release signature");
const Error ErrMismatch("release signature does not match checksums.txt");
const Error ErrUntrusted("release signature is by no trusted key");

namespace {

Error malformed(std::string_view detail) { return Errorw(fmt::format("{}: {}", ErrMalformed, detail), {ErrMalformed}); }

struct Line {
  std::string id;
  std::array<uint8_t, 64> sig{};
};

// "ed25519 " + 16 hex + " " + 86 Base64 characters + "==".
Result<Line> parseLine(std::string_view l) {
  constexpr std::string_view kWord = "ed25519 ";
  // The exact length, 8 + 16 + 1 + 88 = 113, is tested first so that the index and the substrings
  // below stay in range.
  if (l.size() != kWord.size() + 16 + 1 + 88 || !l.starts_with(kWord) || l[kWord.size() + 16] != ' ') {
    return Fail(malformed("bad line"));
  }
  std::string_view id = l.substr(kWord.size(), 16), b64 = l.substr(kWord.size() + 17);
  if (!IsLowerHex(id)) return Fail(malformed("bad line"));
  auto sig = Base64Decode(b64);
  // 88 Base64 characters can decode to 64, 65 or 66 bytes depending on padding; only 64 fit the
  // array copied into below.
  if (!sig || sig->size() != 64) return Fail(malformed("bad signature encoding"));
  Line line{.id = std::string(id)};
  std::copy(sig->begin(), sig->end(), line.sig.begin());
  return line;
}

bool verifyOne(const Key& k, std::string_view msg, const std::array<uint8_t, 64>& sig) {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, k.Pub.data(), k.Pub.size()), EVP_PKEY_free);
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  // The digest argument stays null because Ed25519 does its own hashing. A failed setup counts as
  // a signature that does not verify.
  if (!pkey || !md || EVP_DigestVerifyInit(md.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) return false;
  return EVP_DigestVerify(md.get(), sig.data(), sig.size(), reinterpret_cast<const unsigned char*>(msg.data()),
                          msg.size()) == 1;
}

}  // namespace

std::string KeyID(std::span<const uint8_t> pub) {
  return SHA256Hex(pub).substr(0, 16);
}

Result<std::vector<Key>> ParseKeys(std::string_view list) {
  std::vector<Key> keys;
  if (list.empty()) return keys;
  auto parts = Split(list, ',');
  if (parts.size() > kMaxKeys) return Fail(Errorf("more than {} release keys", kMaxKeys));
  for (size_t i = 0; i < parts.size(); ++i) {
    std::string_view p = parts[i];
    if (p.size() != 64 || !IsLowerHex(p)) return Fail(Error("release key is not 64 lowercase hex characters"));
    // Comparing text is enough: lower-case hex spells a key in one way only.
    for (size_t j = 0; j < i; ++j) {
      if (parts[j] == p) return Fail(Error("duplicate release key"));
    }
    Key k;
    // The checks above guarantee 64 hex digits, hence 32 bytes, exactly the size of Pub.
    const std::string raw = *HexDecode(p);
    std::copy(raw.begin(), raw.end(), k.Pub.begin());
    k.ID = KeyID(k.Pub);
    keys.push_back(std::move(k));
  }
  return keys;
}

Result<std::string> Verify(std::span<const Key> keys, std::string_view message, std::string_view sig_file) {
  if (keys.empty()) return Fail(ErrNoKeys);
  if (sig_file.size() > kMaxFile) return Fail(malformed("file too large"));
  std::vector<std::string_view> texts;
  for (auto l : Split(sig_file, '\n')) {
    if (!l.empty()) texts.push_back(l);
  }
  if (texts.empty() || texts.size() > kMaxLines) return Fail(malformed(fmt::format("want 1..{} lines", kMaxLines)));
  std::vector<Line> lines;
  for (auto t : texts) {
    auto l = parseLine(t);
    if (!l) return Fail(l.error());
    lines.push_back(std::move(*l));
  }
  bool named = false;
  // File order decides, not key order: the first line that verifies gives the ID. A failed line
  // does not end the search.
  for (const auto& l : lines) {
    for (const auto& k : keys) {
      if (k.ID != l.id) continue;
      named = true;
      if (verifyOne(k, message, l.sig)) return k.ID;
    }
  }
  // ErrMismatch means some line carried a configured key's ID; ErrUntrusted means none did.
  return Fail(named ? ErrMismatch : ErrUntrusted);
}

}  // namespace cv::releasesig
