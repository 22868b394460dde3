#pragma once
// The one check every plug-in package passes before anything of it is
// stored: a complete, valid manifest, two Ed25519 signatures by the
// marketplace (over the manifest, and over it with its content digest) and
// package files that match that digest. A verifier is immutable and may be
// used from any thread.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/plugins/manifest/manifest.h"

namespace cv::plugins::verify {

extern const Error ErrManifestUnsigned;   // "plugin manifest is unsigned"
extern const Error ErrNoMarketplaceKey;  // "no marketplace signing key configured"
// The package is signed, but its signatures or content digest do not match
// what it holds: changed after signing, or signed by another key.
extern const Error ErrSignatureMismatch;  // "plugin signature does not match"

struct VerificationResult {
  manifest::Manifest Manifest;
  bool Decoded = false;
  bool ChecksumVerified = false;
  bool SignatureVerified = false;
  std::vector<std::string> Errors;
  // Those of Errors the settings rules gave; a refusal for them carries
  // manifest::InstallRefusal kSettings with the first.
  std::vector<std::string> SettingsErrors;
};

class ManifestVerifier {
 public:
  // A verifier without a key refuses every package.
  ManifestVerifier() = default;

  bool HasKey() const { return key_.has_value(); }

  // Ok only when every check passed. out is filled whenever the file could
  // be decoded (Decoded), also when checks failed.
  Status VerifyManifest(const std::string& manifest_path, VerificationResult& out) const;
  // The signature and digest entries of the content check; empty when it passed.
  std::vector<std::string> verifyContent(const manifest::Manifest& m, const std::string& folder) const;

  Status VerifyArtifact(const std::string& path, std::string_view expected) const;
  // The manifest's executable must be a program file inside the package.
  Status VerifyExecutable(const std::string& folder, std::string_view executable) const;
  Status VerifyCompatibility(const manifest::Manifest& m, std::string_view arch, std::string_view till_version) const;

 private:
  friend Result<ManifestVerifier> parseManifestVerifierKey(std::string_view hex);
  std::optional<std::array<uint8_t, 32>> key_;
};

// The key compiled into the build wins over the configured one (the
// environment's or the pinned key); a differing configured key is logged once.
Result<ManifestVerifier> NewManifestVerifier(std::string_view configured);
Result<ManifestVerifier> newManifestVerifier(std::string_view compiled, std::string_view configured);
Result<ManifestVerifier> parseManifestVerifierKey(std::string_view hex);

// The exact bytes each signature is made over: the manifest record written
// compactly with the signature members emptied (the digest kept in the
// content form). They work on a copy.
Result<std::string> legacySignedBytes(manifest::Manifest m);
Result<std::string> contentSignedBytes(manifest::Manifest m);

// No path of the system admits an unsigned package.
inline bool UnsignedPluginsAllowed() { return false; }

// "1.2" against "v1.10.0": numeric parts, padded with zeros; <0, 0 or >0.
int compareVersions(std::string_view a, std::string_view b);

}  // namespace cv::plugins::verify
