#pragma once
// The one 32-byte key under which secret plug-in settings are sealed, and the
// sealing itself (AES-256-GCM, "sealed:v1:" + base64 of nonce, ciphertext and
// tag). Every till of a shop seals under the main till's key: a till that
// follows a main till fetches it once and keeps it in its own key file; a main
// or stand-alone till makes it on first use. Nothing is read, fetched or made
// before the first Load.
//
// KeyStore is safe from any thread. A slow fetch holds no lock: callers that
// come meanwhile fail at once with ErrKeyUnavailable and may try again later.

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/time.h"

namespace cv::secrets {

extern const Error ErrKeyUnavailable;  // "secrets: encryption key not available yet"
extern const Error ErrNoKeyStore;      // "secrets: no key store registered (SetDefault not called)"
extern const Error ErrNotSealed;       // "secrets: value is not sealed"
extern const Error ErrCannotOpen;      // "secrets: cannot open sealed value"

inline constexpr size_t kKeySize = 32;
inline constexpr std::string_view kSealedPrefix = "sealed:v1:";

// Asks the main till for its key. Nothing (no key, no error) means this till
// has no main till to ask, and makes its own key.
using KeyFetch = std::function<Result<std::optional<std::string>>(const Context&)>;

class KeyStore {
 public:
  // fetch may be empty; now defaults to the process clock.
  KeyStore(std::string path, KeyFetch fetch, std::function<Time()> now = {});
  KeyStore(const KeyStore&) = delete;
  KeyStore& operator=(const KeyStore&) = delete;
  ~KeyStore();

  // The key, a fresh copy on every call: the cache, else the key file, else the
  // main till's key, else a new one. A key file of the wrong size is refused
  // and never overwritten.
  Result<std::string> Load(const Context& ctx);

  const std::string& path() const { return path_; }

 private:
  Result<std::string> generateLocked();

  std::string path_;
  KeyFetch fetch_;
  std::function<Time()> now_;
  std::mutex mu_;
  std::string key_;  // guarded by mu_, empty until known
  std::optional<Time> last_fail_;
  bool fetching_ = false;
};

// "<data>/secrets/plugin_settings_key.bin".
std::string KeyFilePath();

// Installs the process-wide default store; nullptr clears it.
void SetDefault(std::shared_ptr<KeyStore> store);
std::shared_ptr<KeyStore> Default();

Result<std::string> Seal(std::string_view key, std::string_view plaintext);
Result<std::string> Open(std::string_view key, std::string_view text);
Result<std::string> SealWithDefault(const Context& ctx, std::string_view plaintext);
// A text without the prefix fails with ErrNotSealed before anything else.
Result<std::string> OpenWithDefault(const Context& ctx, std::string_view text);

// Removes the key file and its temporary sibling; missing files are no error.
// A store already holding the key in memory keeps it: clear the default too.
Status ClearLocalKeyFile(std::string_view key_path);

// Whether two secrets are equal, in time that depends on their lengths only.
bool EqualConstantTime(std::string_view a, std::string_view b);

}  // namespace cv::secrets
