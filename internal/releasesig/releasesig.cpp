#include "internal/releasesig/releasesig.h"

#include <openssl/evp.h>

#include <memory>

#include "internal/base/text.h"

namespace cv::releasesig {

const Error ErrNoKeys("no release keys configured");
const Error ErrMalformed("malformed release signature");
const Error ErrMismatch("release signature does not match checksums.txt");
const Error ErrUntrusted("release signature is by no trusted key");

namespace {

bool lowerHex(std::string_view s) {
  for (char c : s) {
    if (!IsDigit(c) && !(c >= 'a' && c <= 'f')) return false;
  }
  return true;
}

int hexValue(char c) { return IsDigit(c) ? c - '0' : c - 'a' + 10; }

Error malformed(std::string_view detail) { return Errorw(fmt::format("{}: {}", ErrMalformed, detail), {ErrMalformed}); }

bool base64Char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || IsDigit(c) || c == '+' || c == '/';
}

struct Line {
  std::string id;
  std::array<uint8_t, 64> sig{};
};

// "ed25519 " + 16 hex + " " + 86 Base64 characters + "==".
Result<Line> parseLine(std::string_view l) {
  constexpr std::string_view kWord = "ed25519 ";
  if (l.size() != kWord.size() + 16 + 1 + 88 || !l.starts_with(kWord) || l[kWord.size() + 16] != ' ') {
    return Fail(malformed("bad line"));
  }
  std::string_view id = l.substr(kWord.size(), 16), b64 = l.substr(kWord.size() + 17);
  if (!lowerHex(id) || !b64.ends_with("==")) return Fail(malformed("bad line"));
  for (char c : b64.substr(0, 86)) {
    if (!base64Char(c)) return Fail(malformed("bad line"));
  }
  uint8_t out[66];
  int n = EVP_DecodeBlock(out, reinterpret_cast<const unsigned char*>(b64.data()), static_cast<int>(b64.size()));
  // 88 characters decode to 66 bytes of which the padding's two are not data;
  // the last character before the padding must carry no stray bits.
  if (n != 66 || (out[64] | out[65]) != 0) return Fail(malformed("bad signature encoding"));
  Line line{.id = std::string(id)};
  std::copy(out, out + 64, line.sig.begin());
  return line;
}

bool verifyOne(const Key& k, std::string_view msg, const std::array<uint8_t, 64>& sig) {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, k.Pub.data(), k.Pub.size()), EVP_PKEY_free);
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!pkey || !md || EVP_DigestVerifyInit(md.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) return false;
  return EVP_DigestVerify(md.get(), sig.data(), sig.size(), reinterpret_cast<const unsigned char*>(msg.data()),
                          msg.size()) == 1;
}

}  // namespace

std::string KeyID(std::span<const uint8_t> pub) {
  unsigned char d[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(pub.data(), pub.size(), d, &n, EVP_sha256(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < 8; ++i) {
    out += kHex[d[i] >> 4];
    out += kHex[d[i] & 15];
  }
  return out;
}

Result<std::vector<Key>> ParseKeys(std::string_view list) {
  std::vector<Key> keys;
  if (list.empty()) return keys;
  auto parts = Split(list, ',');
  if (parts.size() > kMaxKeys) return Fail(Errorf("more than {} release keys", kMaxKeys));
  for (size_t i = 0; i < parts.size(); ++i) {
    std::string_view p = parts[i];
    if (p.size() != 64 || !lowerHex(p)) return Fail(Error("release key is not 64 lowercase hex characters"));
    for (size_t j = 0; j < i; ++j) {
      if (parts[j] == p) return Fail(Error("duplicate release key"));
    }
    Key k;
    for (size_t b = 0; b < 32; ++b) k.Pub[b] = static_cast<uint8_t>(hexValue(p[2 * b]) << 4 | hexValue(p[2 * b + 1]));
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
  for (const auto& l : lines) {
    for (const auto& k : keys) {
      if (k.ID != l.id) continue;
      named = true;
      if (verifyOne(k, message, l.sig)) return k.ID;
    }
  }
  return Fail(named ? ErrMismatch : ErrUntrusted);
}

}  // namespace cv::releasesig
