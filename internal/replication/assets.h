#pragma once
// Item and category pictures between tills: the main till's listing of a
// picture folder, and the copier of a till that follows it.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/time.h"
#include "internal/fleet/rejoin_replay.h"
#include "internal/syncstore/asset_ledger.h"

namespace cv::db {
class DB;
}

namespace cv::replication {

inline constexpr uint64_t kMaxAssetBytes = 10u << 20;

struct AssetEntry {
  std::string path;  // relative, "/" between folders
  int64_t size = 0;
  int64_t mod = 0;  // seconds since 1970
};
struct AssetListing {
  bool complete = true;  // false when part of the folder could not be read
  std::vector<AssetEntry> entries;
};
// The files of root and below in name order, without "*.sync-tmp" and files
// over 10 MiB; a missing folder is an empty, complete listing.
AssetListing ListAssets(const std::filesystem::path& root);
std::string AssetListingJSON(const AssetListing& l);

// The file rel names inside root; none for a blank path, "..", a leading "/",
// "\", ":", NUL or another control byte.
std::optional<std::filesystem::path> safeAssetPath(const std::filesystem::path& root, std::string_view rel);

// One per pull task: copies the "items" and "categories" pictures under the
// data folder's "public/assets" and prunes what the main till no longer has.
class AssetCopier {
 public:
  // busy: does a basket hold lines (nothing is removed then).
  AssetCopier(db::DB& db, std::string data_dir, std::function<bool()> busy, std::function<Time()> now);
  // False when the main till could not be reached.
  bool Sync(const Context& ctx, const fleet::PeerDo& peer, std::string_view base_url, std::string_view bearer);

 private:
  bool store(const Context& ctx, const std::filesystem::path& root, const std::filesystem::path& local,
             const AssetEntry& e, const std::string& body);
  db::DB* db_;
  std::string data_dir_;
  std::function<bool()> busy_;
  std::function<Time()> now_;
};

}  // namespace cv::replication
