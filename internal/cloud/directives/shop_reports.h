#pragma once
// The shop's own facts in each check-in: its name (main till only, when it is
// a valid shop name), its country (two letters), and on the main till the
// roles with their grants and every permission action. No admin generation
// is kept in this build, so the roles travel with every check-in of the main
// till, within their budget.

#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "internal/base/context.h"

namespace cv::pages {
struct Deps;
}

namespace cv::clouddirectives {

inline constexpr size_t kRolesReportBudget = 1 << 20;

std::optional<std::string> remoteStoreNameReport(const Context& ctx, const pages::Deps& deps);
std::optional<std::string> remoteCountryReport(const Context& ctx, const pages::Deps& deps);
// {"roles": [...], "permission_actions": [...]}, or none when unreadable or over budget.
std::optional<nlohmann::ordered_json> remoteRolesReport(const Context& ctx, const pages::Deps& deps);

}  // namespace cv::clouddirectives
