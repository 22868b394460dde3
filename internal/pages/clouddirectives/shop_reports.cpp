/*
 * Reads the shop's facts from settings, users, roles and the tile grid and turns them into parts
 * of the check-in record. A reader that fails logs it and gives back nothing, so one unreadable
 * fact does not stop the others. The gates put the larger parts in front of a version check: add
 * decides whether to send and notes the version as pending, and commit or markPostFailed then
 * settles whether the cloud has it. Each add must therefore be followed by its outcome before the
 * next one.
 */
#include "internal/pages/clouddirectives/shop_reports.h"

#include <nlohmann/json.hpp>

#include "internal/auth/service.h"
#include "internal/base/sha256.h"
#include "internal/base/text.h"
#include "internal/clock/clock.h"
#include "internal/config/config.h"
#include "internal/identity/auth_repo.h"
#include "internal/l10n/locale.h"
#include "internal/l10n/translate.h"
#include "internal/logging/logger.h"
#include "internal/pages/deps.h"
#include "internal/settings/store.h"
#include "internal/syncstore/admin_bundle.h"

namespace cv::clouddirectives {

// A missing name, an unreadable one and one that does not normalise all give nothing, but only the
// failed read is logged.
std::optional<std::string> remoteStoreNameReport(const Context& ctx, const pages::Deps& deps) {
  if (!deps.Settings) return std::nullopt;
  auto v = deps.Settings->Get(ctx, "store.name");
  if (!v) {
    logging::L().Warnf("cloudsync: store name report failed: {}", v.error());
    return std::nullopt;
  }
  if (!*v) return std::nullopt;
  auto name = config::NormalizeStoreName(**v);
  if (!name) return std::nullopt;
  return *name;
}

std::optional<std::string> remoteCountryReport(const Context& ctx, const pages::Deps& deps) {
  if (!deps.Settings) return std::nullopt;
  auto v = deps.Settings->Get(ctx, "store.country");
  if (!v) {
    logging::L().Warnf("cloudsync: country report failed: {}", v.error());
    return std::nullopt;
  }
  if (!*v) return std::nullopt;
  // Normalised again on reading, so a stored " de " is still reported as "DE". Anything that is
  // not two letters is left out without a log entry.
  std::string code(TrimSpace(**v));
  for (char& c : code) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  if (code.size() != 2 || !std::isupper(static_cast<unsigned char>(code[0])) ||
      !std::isupper(static_cast<unsigned char>(code[1]))) {
    return std::nullopt;
  }
  return code;
}

std::optional<nlohmann::ordered_json> remoteRolesReport(const Context& ctx, const pages::Deps& deps,
                                                        bool* over_budget) {
  if (!deps.AuthSvc) return std::nullopt;
  identity::AuthRepo& repo = deps.AuthSvc->Repo();
  auto report = repo.RolesReport(ctx, repo.handle());
  if (!report) {
    logging::L().Warnf("cloudsync: roles report: {}", report.error());
    return std::nullopt;
  }
  std::string locale = l10n::DefaultLocale();
  if (locale.empty()) locale = "en";
  nlohmann::ordered_json roles = nlohmann::ordered_json::array();
  for (const auto& r : report->Rows) {
    std::string label = r.Label;
    if (r.Origin != "cloud") {
      const std::string key = "users.role." + r.Role;
      // A lookup that returns the key itself means there is no translation, and the stored label
      // stays. Roles from the cloud keep their own label and are never translated.
      if (std::string t = l10n::T(locale, key).str(); t != key) label = t;
    }
    roles.push_back({{"role", r.Role}, {"label", label}, {"origin", r.Origin}, {"grants", r.Grants}});
  }
  nlohmann::ordered_json out = {{"roles", std::move(roles)}, {"permission_actions", report->Actions}};
  // Measured on the serialised text, in bytes; a report of exactly the budget still goes.
  if (const size_t size = out.dump().size(); size > kRolesReportBudget) {
    logging::L().Warnf("cloudsync: roles report is {} bytes (budget {}, err {}); not sent", size, kRolesReportBudget,
                       "none");
    // Tells "too large" apart from "unreadable". It is only ever set to true, so the caller must
    // start it at false.
    if (over_budget) *over_budget = true;
    return std::nullopt;
  }
  return out;
}

std::optional<nlohmann::json> remoteUsersReport(const Context& ctx, const pages::Deps& deps) {
  if (!deps.AuthSvc) return std::nullopt;
  identity::AuthRepo& repo = deps.AuthSvc->Repo();
  auto users = repo.ListUsers(ctx, repo.handle());
  if (!users) {
    logging::L().Warnf("cloudsync: users report: {}", users.error());
    return std::nullopt;
  }
  std::stable_sort(users->begin(), users->end(), [](const auto& a, const auto& b) { return a.Username < b.Username; });
  nlohmann::json out = nlohmann::json::array();
  for (const auto& u : *users) {
    if (u.ID == "system" || u.ID == "kiosk") continue;
    // Only whether a PIN exists is reported; the hash itself stays on the till.
    out.push_back({{"user_id", u.ID}, {"username", u.Username}, {"display_name", u.DisplayName}, {"role", u.Role},
                   {"active", u.IsActive}, {"has_pin", !u.PinHash.empty()}});
  }
  return out;
}

namespace {

// Cuts between code points, never inside one: four code points of "Café" are five bytes. A cut
// through the "é" would leave invalid UTF-8, on which dump throws.
std::string firstCodePoints(std::string_view s, size_t n) {
  size_t i = 0;
  for (size_t k = 0; k < n && i < s.size(); ++k) DecodeRune(s, i);
  return std::string(s.substr(0, i));
}

// Callers make sure that tiles or Db is there; with neither, this would dereference a null
// pointer.
tilegrid::ButtonStore buttonsOf(const pages::Deps& deps, const tilegrid::ButtonStore* tiles) {
  return tiles ? *tiles : tilegrid::ButtonStore(*deps.Db);
}

}  // namespace

bool remoteQuickButtonsReport(const Context& ctx, const pages::Deps& deps, const tilegrid::ButtonStore* tiles,
                              nlohmann::ordered_json& record) {
  if (!deps.Db && !tiles) return false;
  auto grid = buttonsOf(deps, tiles).LoadGrid(ctx);
  if (!grid) {
    logging::L().Warnf("cloudsync: quick button layout report failed: {}", grid.error());
    return false;
  }
  if (grid->Degraded) {
    logging::L().Warnf("cloudsync: quick button layout report skipped: sale-screen read degraded");
    return false;
  }
  int64_t total = 0;
  // Counts all visible tiles, also those left out of the list below, so the total can be larger
  // than the list.
  for (const auto& b : grid->Buttons) total += b.Hidden ? 0 : 1;
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const auto* b : tilegrid::reportableTiles(grid->Buttons)) {
    list.push_back({{"barcode", b->Code},
                    {"label", firstCodePoints(b->Label, 200)},
                    {"sort_order", list.size()},
                    {"item_id", b->ItemID},
                    {"color", b->Color}});
  }
  if (const size_t size = list.dump().size(); size > kQuickButtonsReportBudget) {
    logging::L().Warnf("cloudsync: quick buttons report is {} bytes (budget {}, err {}); not sent", size,
                       kQuickButtonsReportBudget, "none");
    return false;
  }
  // The record is touched only after all checks have passed, so a false return leaves it as it
  // was.
  record["quick_buttons"] = std::move(list);
  record["quick_buttons_total"] = total;
  return true;
}

void rolesReportGate::add(const Context& ctx, const pages::Deps& deps, nlohmann::ordered_json& record) {
  std::lock_guard lock(mu_);
  pending_.reset();
  // Read before the roles: if they change in between, the older generation is noted and the next
  // check-in looks again. The other way round, a change could be marked as sent without having
  // been.
  std::optional<int64_t> gen = deps.Db ? syncstore::SyncAdminRepo(*deps.Db).adminGeneration(ctx) : std::nullopt;
  if (gen && sent_ && sent_->generation == gen) return;
  bool over = false;
  auto roles = remoteRolesReport(ctx, deps, &over);
  if (!roles) {
    // The same generation would be as large again.
    if (over && gen) sent_ = rolesReportVersion{.generation = gen};
    return;
  }
  const rolesReportVersion read{.generation = gen, .sum = SHA256Of(roles->dump())};
  if (sent_ && sent_->sum == read.sum) {
    // What the cloud has already: only the generation moved.
    sent_->generation = gen;
    return;
  }
  for (auto& [k, v] : roles->items()) record[k] = v;
  // Only pending for now: until the check-in is accepted, sent_ keeps its old value and the roles
  // go again.
  pending_ = read;
}

void rolesReportGate::reset() {
  std::lock_guard lock(mu_);
  sent_.reset();
  pending_.reset();
}

void quickButtonsReportGate::add(const Context& ctx, const pages::Deps& deps, const tilegrid::ButtonStore* tiles,
                                 nlohmann::ordered_json& record) {
  std::lock_guard lock(mu_);
  pending_.reset();
  if (!deps.Db && !tiles) return;
  std::optional<tilegrid::QuickButtonsReportVersion> version;
  if (auto v = buttonsOf(deps, tiles).QuickButtonsReportVersion(ctx)) version = *v;
  // At 29 minutes an unchanged layout is held back; at exactly 30 it goes.
  if (version && sent_ == version && clock::Now() - sent_at_ < std::chrono::minutes(30)) return;
  // When the report could not be built, pending_ stays empty and the next check-in tries again.
  // The same holds for a version that could not be read.
  if (remoteQuickButtonsReport(ctx, deps, tiles, record)) pending_ = version;
}

// Has to reach all three gates, also those that added nothing this time.
void reportGates::commit(bool accepted) {
  config.commit(accepted);
  roles.commit(accepted);
  buttons.commit(accepted);
}

void reportGates::markPostFailed() {
  config.markPostFailed();
  roles.markPostFailed();
  buttons.markPostFailed();
}

}  // namespace cv::clouddirectives
