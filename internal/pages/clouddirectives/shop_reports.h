#pragma once
// The shop's own facts in each check-in: its name (main till only, when it is
// a valid shop name), its country (two letters), and on the main till the
// roles with their grants and every permission action, the staff, and the
// sale screen's quick buttons, each large one behind a gate that sends it
// only when the cloud may not have it.

#include <array>
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "internal/base/context.h"
#include "internal/base/time.h"
#include "internal/pages/clouddirectives/config_report.h"
#include "internal/tilegrid/button_store.h"

namespace cv::pages {
struct Deps;
}

namespace cv::clouddirectives {

inline constexpr size_t kRolesReportBudget = 1 << 20;
inline constexpr size_t kQuickButtonsReportBudget = 512 << 10;

std::optional<std::string> remoteStoreNameReport(const Context& ctx, const pages::Deps& deps);
std::optional<std::string> remoteCountryReport(const Context& ctx, const pages::Deps& deps);
// {"roles": [...], "permission_actions": [...]}, or none when unreadable or
// over budget (then over_budget is set).
std::optional<nlohmann::ordered_json> remoteRolesReport(const Context& ctx, const pages::Deps& deps,
                                                        bool* over_budget = nullptr);
// The staff by username, without the system's own users; none when unreadable.
std::optional<nlohmann::json> remoteUsersReport(const Context& ctx, const pages::Deps& deps);
// Adds "quick_buttons" (the tiles a layout may name) and "quick_buttons_total"
// (the visible tiles); false, adding nothing, when the grid cannot be read
// whole or the list is over budget.
// tiles is the sale services' tile grid; absent: a store of its own over Db.
bool remoteQuickButtonsReport(const Context& ctx, const pages::Deps& deps, const tilegrid::ButtonStore* tiles,
                              nlohmann::ordered_json& record);

// The roles as the cloud has them: the administrative data's generation they
// were read at, and their SHA-256.
struct rolesReportVersion {
  std::optional<int64_t> generation;
  std::array<unsigned char, 32> sum{};
  bool operator==(const rolesReportVersion&) const = default;
};

// The roles travel again only when they changed, or the check-in that
// carried them failed. They are read again only when the shop's
// administrative data changed (its generation), which every settings write
// moves, this till's own bookkeeping among them (the time of its last
// check-in): roles read the same as the cloud has them are not sent.
class rolesReportGate : public reportLedger<rolesReportVersion> {
 public:
  void add(const Context& ctx, const pages::Deps& deps, nlohmann::ordered_json& record);
  // A till that follows a main till reports no roles; should it become the
  // main till, its first check-in sends them.
  void reset();
};

// The quick buttons travel again when the layout's version changed, 30
// minutes after they were last accepted, or after a failed check-in; always
// when the version cannot be read.
class quickButtonsReportGate : public reportLedger<tilegrid::QuickButtonsReportVersion> {
 public:
  void add(const Context& ctx, const pages::Deps& deps, const tilegrid::ButtonStore* tiles,
           nlohmann::ordered_json& record);
};

// One of each per agent, as long as the process.
struct reportGates {
  configReportGate config;
  rolesReportGate roles;
  quickButtonsReportGate buttons;
  // The sale services' tile grid the quick buttons are read through; absent
  // (tests): a store over Db.
  std::shared_ptr<const tilegrid::ButtonStore> tiles;
  // After the check-in, with whether it was accepted; after a failed post of the device report.
  void commit(bool accepted);
  void markPostFailed();
};

}  // namespace cv::clouddirectives
