/*
 * Makes signed packages on disk with the verifier's own digest and canonical-byte functions, so a
 * package signed here matches what the verifier recomputes. A Signer keeps just its seed and
 * rebuilds the OpenSSL key in each call that needs it. WriteSigned needs the package files in
 * place first, because it hashes the folder before it writes the manifest; a file added afterwards
 * no longer fits the digest.
 */
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>

#include <openssl/evp.h>
#include <openssl/rand.h>

#include "internal/base/hex.h"
#include "internal/plugins/verify/content_digest.h"
#include "internal/plugins/verify/testpkg.h"
#include "internal/plugins/verify/verifier.h"

namespace cv::plugins::testpkg {
namespace {

std::unique_ptr<EVP_PKEY, void (*)(EVP_PKEY*)> privateKey(const std::array<uint8_t, 32>& seed) {
  return {EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size()), EVP_PKEY_free};
}

// Unwraps a result or throws with the step's name in front, so a failed step ends the calling
// test.
template <class T>
T must(Result<T> r, const char* what) {
  if (!r) throw std::runtime_error(std::string(what) + ": " + r.error().message());
  return std::move(*r);
}

}  // namespace

Signer::Signer() { RAND_bytes(seed_.data(), static_cast<int>(seed_.size())); }

std::string Signer::PublicKeyHex() const {
  auto k = privateKey(seed_);
  uint8_t pub[32];
  size_t n = sizeof pub;
  EVP_PKEY_get_raw_public_key(k.get(), pub, &n);
  return HexEncode(std::span<const unsigned char>(pub, n));
}

std::string Signer::SignHex(std::string_view msg) const {
  auto k = privateKey(seed_);
  std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  uint8_t sig[64];
  size_t n = sizeof sig;
  // The digest argument stays null: Ed25519 hashes the message itself and signs it in one
  // EVP_DigestSign call.
  EVP_DigestSignInit(md.get(), nullptr, nullptr, nullptr, k.get());
  EVP_DigestSign(md.get(), sig, &n, reinterpret_cast<const unsigned char*>(msg.data()), msg.size());
  return HexEncode(std::span<const unsigned char>(sig, n));
}

manifest::Manifest MinimalManifest(std::string id, std::string version) {
  manifest::Manifest m;
  m.ID = std::move(id);
  m.Name = "Widget";
  m.Version = std::move(version);
  m.Entrypoint = "plugin.wasm";
  m.Runtime = "wasm";
  m.CanonicalType = "integration";
  m.DeviceArch = "any";
  return m;
}

void WriteFile(const std::string& folder, const std::string& rel, std::string_view bytes) {
  std::filesystem::path p = std::filesystem::path(folder) / rel;
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc) << bytes;
}

manifest::Manifest WriteSigned(const Signer& s, manifest::Manifest m, const std::string& folder) {
  // The digest goes in first because the content signature covers it. Both byte forms empty the
  // signature members, so the signature set in between does not alter the second form.
  m.ContentDigest = must(verify::ComputeContentDigest(folder), "digest");
  m.Signature = s.SignHex(must(verify::legacySignedBytes(m), "legacy bytes"));
  m.ContentSignature = s.SignHex(must(verify::contentSignedBytes(m), "content bytes"));
  WriteFile(folder, "manifest.json", must(manifest::MarshalManifest(m), "marshal"));
  return m;
}

}  // namespace cv::plugins::testpkg
