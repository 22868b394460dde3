#pragma once
// How far the till has got installing each marketplace listing
// (plugin_install_status): "requested", "downloading", "installing",
// "active" or "failed", with a failure's message key and whether it may be
// tried again. A later stage written without plug-in id or name keeps the
// ones an earlier stage recorded.
//
// InstallStatusRepo holds nothing; failures come back wrapped with the
// operation ("upsert install status: ..."), never logged.

#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/db/querier.h"

namespace cv::pluginreg {

// NULL columns read as empty texts.
struct InstallStatusRow {
  std::string ListingID;
  std::string PluginID;
  std::string PluginName;
  std::string TargetVersion;
  std::string CurrentVersion;
  std::string State;
  std::string MessageKey;
  bool Retryable = false;
  std::string UpdatedAt;  // RFC 3339, as the writer gave it
  bool operator==(const InstallStatusRow&) const = default;
};

struct InstallStatusLookup {
  InstallStatusRow row;
  bool found = false;
};

class InstallStatusRepo {
 public:
  // row.ListingID names the listing; every field is stored as given.
  Status Upsert(const Context& ctx, db::Querier& q, const InstallStatusRow& row) const;
  Result<InstallStatusLookup> Get(const Context& ctx, db::Querier& q, std::string_view listing_id) const;
  // By listing id.
  Result<std::vector<InstallStatusRow>> List(const Context& ctx, db::Querier& q) const;
  // Rows that never learnt their plug-in id stay.
  Status DeleteForPlugin(const Context& ctx, db::Querier& q, std::string_view plugin_id) const;
};

}  // namespace cv::pluginreg
