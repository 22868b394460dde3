#pragma once
// The till's directive key: one X25519 key pair in "secrets/directive-x25519.key"
// (the 32 raw private bytes, owner-only, never rotated or deleted here) to
// which the cloud seals values meant for this till alone, such as a PIN set
// from the cloud. The private key never leaves the file and the process and is
// never logged. A Store is safe from any thread: file reads and the creation
// run under its lock, the HPKE open outside it.

#include <atomic>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace cv::directivekey {

extern const Error ErrBadSealed;  // "bad pin_sealed": the sealed text is malformed
extern const Error ErrStaleKey;   // the value was sealed to a key this till does not hold, or does not open
extern const Error ErrUnusable;   // "directive key file is unusable"

// The first 16 lower-case hex digits of SHA-256 of the public key.
std::string KID(std::string_view public_key);

class Store {
 public:
  explicit Store(std::string path) : path_(std::move(path)) {}

  // The private key, created (and logged by its key id) when the file is missing.
  Result<std::string> LoadOrCreate();
  // {"kid", "public_key"}; nothing when the till has no usable key.
  std::optional<std::map<std::string, std::string>> Report();
  // Opens "v1.<kid>.<enc>.<ciphertext>" with the info label and associated
  // data; ErrBadSealed or ErrStaleKey. Never creates a key. The caller
  // zeroises the answer once used.
  Result<std::string> OpenSealed(std::string_view sealed, std::string_view info, std::string_view aad);

  const std::string& path() const { return path_; }

 private:
  // Called with mu_ held: the key, nothing when there is no file, or ErrUnusable.
  Result<std::optional<std::string>> load();
  Status persist(const std::string& key) const;

  std::string path_;
  std::mutex mu_;
  bool warned_ = false;  // mu_
  std::atomic<bool> report_warned_{false};
};

}  // namespace cv::directivekey
