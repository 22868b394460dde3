#pragma once
// Test code only: signed plug-in packages made with keys a test makes, the
// way the marketplace signs a release (both signatures over the canonical
// bytes, the content digest of the files beside the manifest).

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "internal/plugins/manifest/manifest.h"

namespace cv::plugins::testpkg {

class Signer {
 public:
  // A fresh random key.
  Signer();
  // A key from its 32-byte seed.
  explicit Signer(const std::array<uint8_t, 32>& seed) : seed_(seed) {}
  std::string PublicKeyHex() const;
  // 128 lower-case hex digits of the signature over msg.
  std::string SignHex(std::string_view msg) const;

 private:
  std::array<uint8_t, 32> seed_{};
};

// A manifest that passes every rule: id, name, version, canonical type,
// entrypoint "plugin.wasm", device_arch "any".
manifest::Manifest MinimalManifest(std::string id = "com.example.widget", std::string version = "1.0.0");

// Digests the files already in folder, signs m and writes "manifest.json";
// the signed manifest is returned. Aborts the test on a failure.
manifest::Manifest WriteSigned(const Signer& s, manifest::Manifest m, const std::string& folder);
// Writes a file under folder, making its parent folders.
void WriteFile(const std::string& folder, const std::string& rel, std::string_view bytes);

}  // namespace cv::plugins::testpkg
