#pragma once
// Where "sync.bearer" lives once the boot has moved it out of the settings
// table: a file of the data folder, registered once per database handle. With
// no registration the key is an ordinary settings row. Thread-safe.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace cv::db {
class DB;
}

namespace cv::settings {

inline constexpr std::string_view kSyncBearerKey = "sync.bearer";

// The bearer file of one handle, as the settings store uses it.
class SyncBearerFile {
 public:
  virtual ~SyncBearerFile() = default;
  // The bearer, nothing when the file is missing or empty. Takes no lock.
  virtual Result<std::optional<std::string>> Read() = 0;
  // Under the bearer lock: drops the previous bearer, then writes value (an
  // empty value removes the file).
  virtual Status Store(std::string_view value) = 0;
  // Under the bearer lock: the stored bearer, or value written as the new one.
  virtual Result<std::string> GetOrCreate(std::string_view value) = 0;
};

// Registers the bearer file of a handle; a handle is registered once, later
// calls change nothing.
void registerSyncBearerFile(const db::DB& handle, std::shared_ptr<SyncBearerFile> file);
// The registered file of a handle, or null.
std::shared_ptr<SyncBearerFile> registeredBearerFile(const db::DB& handle);

}  // namespace cv::settings
