#pragma once
// What became of each marketplace listing's last install, for the screens,
// the update checks and the cloud's reports; and what a failed install
// means to the person who asked: a message key, its English text, whether
// trying again may help, and the answer's status (0: the caller's choice).

#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/error.h"

namespace cv::db {
class DB;
}

namespace cv::plugins::market {

struct InstallStatusRecord {
  std::string ListingID, PluginID, PluginName, TargetVersion, CurrentVersion;
  std::string State;  // "requested", "downloading", "installing", "active", "failed"
  std::string MessageKey;
  bool Retryable = false;
  std::string UpdatedAt;  // set by Save
};

// Over no database every operation succeeds and reads nothing.
class InstallStatusStore {
 public:
  explicit InstallStatusStore(db::DB* db) : db_(db) {}
  // A blank listing id saves nothing. A record without plug-in id or name
  // keeps the stored ones; every other field is replaced.
  Status Save(const Context& ctx, InstallStatusRecord r) const;
  Result<std::pair<InstallStatusRecord, bool>> Get(const Context& ctx, std::string_view listing_id) const;
  Result<std::map<std::string, InstallStatusRecord>> List(const Context& ctx) const;
  Status ClearForPlugin(const Context& ctx, std::string_view plugin_id) const;
  // Plug-in id to the listing it was installed from; empty when unreadable.
  std::map<std::string, std::string> ListingsByPlugin(const Context& ctx) const;

 private:
  db::DB* db_;
};

struct InstallFailure {
  std::string MessageKey, Message;
  bool Retryable = false;
  int Status = 0;
  bool operator==(const InstallFailure&) const = default;
};

InstallFailure ClassifyInstallError(const Error& err, bool has_owner);
// Every message key ClassifyInstallError and MarketplaceCodeFailure answer,
// for the screens that carry their texts.
std::span<const std::string_view> InstallFailureKeys();
// The marketplace's refusal codes; nothing when err carries none.
std::optional<InstallFailure> MarketplaceCodeFailure(const Error& err, bool has_owner);
bool marketplaceUnreachable(const Error& err);

}  // namespace cv::plugins::market
