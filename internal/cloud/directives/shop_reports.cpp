/*
 * Gathers what a check-in says about the shop: its name and country from the settings store, its
 * roles from the auth repository. The functions stand alone, keep no state and answer an empty
 * optional when the service is absent, the read fails or the value does not qualify, so the caller
 * can leave the field out. Failed reads are logged; an unset or unfit setting is dropped without a
 * word.
 */
#include "internal/cloud/directives/shop_reports.h"

#include <nlohmann/json.hpp>

#include "internal/auth/service.h"
#include "internal/base/text.h"
#include "internal/config/config.h"
#include "internal/identity/auth_repo.h"
#include "internal/l10n/locale.h"
#include "internal/l10n/translate.h"
#include "internal/logging/logger.h"
#include "internal/pages/deps.h"
#include "internal/settings/store.h"

namespace cv::clouddirectives {

std::optional<std::string> remoteStoreNameReport(const Context& ctx, const pages::Deps& deps) {
  if (!deps.Settings) return std::nullopt;
  auto v = deps.Settings->Get(ctx, "store.name");
  // Two layers: v itself is empty when the read failed, *v when the setting was never stored. Only
  // the first is worth a warning.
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
  std::string code(TrimSpace(**v));
  // The cast to unsigned char is needed because toupper is undefined for negative values, which
  // bytes above 127 can be in a plain char.
  for (char& c : code) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  if (code.size() != 2 || !std::isupper(static_cast<unsigned char>(code[0])) ||
      !std::isupper(static_cast<unsigned char>(code[1]))) {
    return std::nullopt;
  }
  return code;
}

std::optional<nlohmann::ordered_json> remoteRolesReport(const Context& ctx, const pages::Deps& deps) {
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
    // Roles from the cloud keep their stored label; others are translated into the till's default
    // locale.
    if (r.Origin != "cloud") {
      const std::string key = "users.role." + r.Role;
      // A result equal to the key means there is no translation, and the stored label stays.
      if (std::string t = l10n::T(locale, key).str(); t != key) label = t;
    }
    roles.push_back({{"role", r.Role}, {"label", label}, {"origin", r.Origin}, {"grants", r.Grants}});
  }
  nlohmann::ordered_json out = {{"roles", std::move(roles)}, {"permission_actions", report->Actions}};
  // Measured on the serialised text. Exactly 1048576 bytes still goes; one more drops the whole
  // report, never just a part of it.
  if (const size_t size = out.dump().size(); size > kRolesReportBudget) {
    logging::L().Warnf("cloudsync: roles report is {} bytes (budget {}, err {}); not sent", size, kRolesReportBudget,
                       "none");
    return std::nullopt;
  }
  return out;
}

}  // namespace cv::clouddirectives
