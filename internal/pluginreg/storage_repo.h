#pragma once
// A plug-in's private key/value storage (plugin_storage): byte values under
// text keys of 1 to 128 bytes, values up to 64 KiB, at most 1,024 keys per
// plug-in. Rows outlive the plug-in row: uninstalling keeps what the till
// holds on a plug-in's behalf (keys "fiscal_register:...") and deletes the
// rest through DeleteStorageExceptPrefix.
//
// PluginStorageRepo holds nothing. The quota holds under concurrent writers:
// the count and the write share one immediate transaction.

#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/db/querier.h"

namespace cv::pluginreg {

inline constexpr size_t kStorageMaxKeyBytes = 128;
inline constexpr size_t kStorageMaxValueBytes = 65536;
inline constexpr int64_t kStorageMaxKeys = 1024;
inline constexpr std::string_view kFiscalRegisterPrefix = "fiscal_register:";
// A key the till writes on a plug-in's behalf and the plug-in may only read:
// one beginning with kFiscalRegisterPrefix, in any letter case.
bool ReservedStorageKey(std::string_view key);

extern const Error ErrStorageNotFound;  // "plugin storage: key not found"
extern const Error ErrStorageLimit;     // "plugin storage: key/value over size cap or key quota reached"

struct StorageEntry {
  std::string Key;
  std::string Value;  // bytes
  bool operator==(const StorageEntry&) const = default;
};

class PluginStorageRepo {
 public:
  // ErrStorageNotFound when the plug-in has no such key.
  Result<std::string> StorageGet(const Context& ctx, db::Querier& q, std::string_view plugin_id,
                                 std::string_view key) const;
  // ErrStorageLimit past a limit; overwriting a key is allowed at the quota.
  Status StorageSet(const Context& ctx, db::Querier& q, std::string_view plugin_id, std::string_view key,
                    std::string_view value) const;
  // The prefix matches literally ("_" and "%" are no wildcards), ASCII letters
  // in either case; by key.
  Result<std::vector<StorageEntry>> ListStorageByPrefix(const Context& ctx, db::Querier& q, std::string_view plugin_id,
                                                        std::string_view prefix) const;
  Status DeleteStorageExceptPrefix(const Context& ctx, db::Querier& q, std::string_view plugin_id,
                                   std::string_view prefix) const;
};

}  // namespace cv::pluginreg
