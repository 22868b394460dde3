#pragma once
// The backup side of the vendor cloud: the twelve operations under
// "/v1/stores/backups" behind the interface Cloud, and HTTPCloud, which sends
// them over the guarded outbound client. The connection (endpoint, store id,
// bearer) is resolved afresh for every request, so a change of the till's
// cloud identity applies to the next one. A refusal of the cloud comes back
// as an error carrying an APIError; nothing is retried here.
//
// HTTPCloud holds only its resolver and client: safe from any thread.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/netaccess/http.h"
#include "internal/offsite/bytes.h"

namespace cv::config {
struct Config;
}

namespace cv::offsite {

// "offsitebackup: this till is not connected to a cloud shop"
extern const Error ErrNotConnected;
// Marks a failure of the network itself (as a cause beside the transport's
// own error), so callers can tell it from a refusal.
extern const Error errNetwork;

struct Conn {
  std::string BaseURL;
  std::string StoreID;
  std::string Token;
  bool Complete() const { return !BaseURL.empty() && !StoreID.empty() && !Token.empty(); }
};

// A refusal of the cloud. As an error: "offsitebackup: cloud answered %d %s".
struct APIError {
  int Status = 0;
  std::string Code;
  std::string Message;
  std::chrono::seconds RetryAfter{0};
  std::string Reason;
  int64_t CurrentGeneration = 0;
  std::optional<bool> KeyInCloud;

  Error AsError() const;
};
// The APIError in an error's chain, or nullptr.
const APIError* AsAPIError(const Error& e);

struct BeginRequest {
  std::string store_id;
  int64_t snapshot_bytes = 0;
  std::string taken_at;
  std::string app_version;
  int64_t schema_version = 0;
  int64_t format = 1;
  int64_t dek_generation = 0;
  std::string key_fingerprint;
};
struct BeginResponse {
  std::string backup_id;
  int64_t dek_generation = 0;
  int64_t part_max_bytes = 0;
  int64_t max_bytes = 0;
  std::string expires_at;
};
struct PartInfo {
  int64_t n = 0;
  int64_t bytes = 0;
  std::string sha256;
};
struct BackupStatus {
  std::string status;
  std::vector<PartInfo> parts;
};
struct CompleteRequest {
  std::string store_id;
  int64_t parts = 0;
  int64_t ciphertext_bytes = 0;
  int64_t plaintext_bytes = 0;
};
struct BackupEntry {
  std::string backup_id, taken_at, completed_at;
  int64_t ciphertext_bytes = 0, plaintext_bytes = 0;
  std::string app_version;
  int64_t schema_version = 0;
  std::string tier;
};
struct ListResponse {
  std::vector<BackupEntry> backups;
  std::optional<std::string> delete_after;
};
struct HaveKey {
  int64_t generation = 0;
  std::string fingerprint;
};
struct RestoreRequestResponse {
  std::string request_id, code, approve_url, expires_at;
};
struct KeyState {
  std::optional<int64_t> generation;
  std::optional<std::string> fingerprint;
  bool key_in_cloud = false;
  bool escrow_blocked = false;
};
// dek_b64 is the key itself: the struct wipes it when it goes.
struct KeyPut {
  std::string store_id;
  int64_t generation = 0;
  std::string dek_b64;  // left out when empty
  std::string fingerprint;
  ~KeyPut();
};
struct RestorePoll {
  std::optional<std::string> status, dek_b64;
  std::optional<int64_t> dek_generation;
  std::optional<bool> key_released, key_in_cloud;
  std::optional<std::string> dek_fingerprint, backup_id;
  std::optional<std::vector<PartInfo>> parts;
  std::optional<std::string> download_expires_at;
  ~RestorePoll();
};

class Cloud {
 public:
  virtual ~Cloud() = default;
  virtual cv::Result<BeginResponse> Begin(const Context& ctx, const BeginRequest& req) = 0;
  virtual cv::Status PutPart(const Context& ctx, std::string_view backup_id, int64_t n, std::string_view bytes,
                         std::string_view sha256_hex) = 0;
  virtual cv::Result<BackupStatus> Status(const Context& ctx, std::string_view backup_id) = 0;
  virtual cv::Status Complete(const Context& ctx, std::string_view backup_id, const CompleteRequest& req) = 0;
  virtual cv::Result<ListResponse> List(const Context& ctx) = 0;
  virtual cv::Result<RestoreRequestResponse> RequestRestore(const Context& ctx, std::string_view backup_id,
                                                        const std::optional<HaveKey>& have) = 0;
  virtual cv::Result<KeyState> GetKey(const Context& ctx) = 0;
  virtual cv::Status PutKey(const Context& ctx, const KeyPut& put) = 0;
  virtual cv::Result<RestoreRequestResponse> RequestKeyLink(const Context& ctx) = 0;
  virtual cv::Result<RestorePoll> PollRestore(const Context& ctx, std::string_view request_id) = 0;
  // Streams the part's bytes to out as they arrive, at most limit of them
  // (the exchange stops there; never more than kMaxPartBytes).
  virtual cv::Status GetPart(const Context& ctx, std::string_view backup_id, int64_t n, std::string_view request_id,
                             const Sink& out, int64_t limit) = 0;
  virtual cv::Status Result(const Context& ctx, std::string_view request_id, std::string_view outcome,
                            std::string_view error_code) = 0;
};

// The largest part the till holds in memory, whatever the cloud offers.
inline constexpr int64_t kMaxPartBytes = 64 << 20;

class HTTPCloud final : public Cloud {
 public:
  HTTPCloud(std::function<Conn()> resolve, netaccess::Client http)
      : Resolve(std::move(resolve)), HTTP(std::move(http)) {}

  std::function<Conn()> Resolve;
  netaccess::Client HTTP;

  cv::Result<BeginResponse> Begin(const Context& ctx, const BeginRequest& req) override;
  cv::Status PutPart(const Context& ctx, std::string_view backup_id, int64_t n, std::string_view bytes,
                     std::string_view sha256_hex) override;
  cv::Result<BackupStatus> Status(const Context& ctx, std::string_view backup_id) override;
  cv::Status Complete(const Context& ctx, std::string_view backup_id, const CompleteRequest& req) override;
  cv::Result<ListResponse> List(const Context& ctx) override;
  cv::Result<RestoreRequestResponse> RequestRestore(const Context& ctx, std::string_view backup_id,
                                                    const std::optional<HaveKey>& have) override;
  cv::Result<KeyState> GetKey(const Context& ctx) override;
  cv::Status PutKey(const Context& ctx, const KeyPut& put) override;
  cv::Result<RestoreRequestResponse> RequestKeyLink(const Context& ctx) override;
  cv::Result<RestorePoll> PollRestore(const Context& ctx, std::string_view request_id) override;
  cv::Status GetPart(const Context& ctx, std::string_view backup_id, int64_t n, std::string_view request_id,
                     const Sink& out, int64_t limit) override;
  cv::Status Result(const Context& ctx, std::string_view request_id, std::string_view outcome,
                    std::string_view error_code) override;

 private:
  Conn conn() const;
};

// The connection from the effective cloud configuration, read on every call;
// cfg must outlive the function.
std::function<Conn()> ConnFromConfig(const config::Config& cfg);
// The store id of the effective identity, read on every call: the one the
// keys, their derivation and the shop check use. cfg must outlive it.
std::function<std::string()> StoreIDFromConfig(const config::Config& cfg);
// The production client: the guarded transport, 210 s for a whole exchange.
netaccess::Client NewCloudHTTP();

// One escaped URL path segment ("/" becomes %2F).
std::string escapeSegment(std::string_view s);

}  // namespace cv::offsite
