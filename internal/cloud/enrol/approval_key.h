#pragma once
// The till's approval key: one Ed25519 key pair, made on first use and kept
// as its 32 seed bytes in "secrets/approval-ed25519.key" (owner-only). The
// cloud pins its public key to the till's device, and only a signature with
// it counts as the till's own decision on a move or a re-registration. The
// seed is never rotated, deleted, logged or sent. A file that is not exactly
// an owner-only regular file of 32 bytes is left as it is: the till then
// reports no key until an operator mends it. Safe from any thread.

#include <array>
#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "internal/base/base64.h"
#include "internal/base/error.h"

namespace cv::enroll::approvalkey {

// "approval key file is unusable", wrapped with the path and the reason.
extern const Error ErrUnusable;

struct Key {
  std::array<unsigned char, 32> seed{};
  std::array<unsigned char, 32> pub{};
};

// The proof that the till holds the key, as the cloud reads it ("approval_key").
struct KeyReport {
  std::string kid, public_key, pop;
};

class Store {
 public:
  explicit Store(std::string path) : path_(std::move(path)) {}
  // The process's store for the current data folder.
  static std::shared_ptr<Store> Shared();

  const std::string& path() const { return path_; }
  // The key, made when the file does not exist yet.
  Result<Key> LoadOrCreate();
  // The key id (16 hex digits); none without a usable key.
  std::optional<std::string> KeyID();
  Result<std::string> Fingerprint();
  // Signed for this device and store (empty for registration, pairing and moves).
  std::optional<KeyReport> Report(std::string_view device_id, std::string_view store_id);
  // Sign with an existing key only; neither makes one.
  Result<std::string> SignApproval(std::string_view decision, std::string_view move_id, std::string_view device_id,
                                   std::string_view source_store, std::string_view target_store,
                                   std::string_view nonce, std::string_view expiry);
  Result<std::string> SignReregister(std::string_view device_id, std::string_view challenge);

 private:
  Result<std::optional<Key>> load();  // under mu_
  Error unusable(std::string_view reason);
  void selfCheck(const Key& k);

  std::string path_;
  std::mutex mu_;
  bool warned_ = false;  // guarded by mu_
  std::atomic<bool> report_warned_{false};
  std::atomic<bool> checked_{false};
};

// The first 16 hex digits of SHA-256 over the public key.
std::string KID(std::span<const unsigned char> pub);
// A 32-digit fingerprint in eight groups of four; any other text unchanged.
std::string FingerprintGroups(std::string_view fingerprint);

std::string PopMessage(std::string_view device_id, std::string_view store_id, std::string_view public_key);
Result<std::string> ApprovalMessage(std::string_view decision, std::string_view move_id, std::string_view device_id,
                                    std::string_view source_store, std::string_view target_store,
                                    std::string_view nonce, std::string_view expiry);
Result<std::string> ReregisterMessage(std::string_view device_id, std::string_view public_key,
                                      std::string_view challenge);

}  // namespace cv::enroll::approvalkey
