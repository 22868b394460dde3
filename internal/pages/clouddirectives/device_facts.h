#pragma once
// What each check-in tells the cloud about the till beyond the agent's own
// keys: its theme, language, currency and tax, its problems, the till
// settings the cloud may read or change, and on the main till its directive
// key and guest tables. Nothing here fails: a source that cannot answer
// leaves its key out.

#include <map>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "internal/base/context.h"

namespace cv::pages {
struct Deps;
}
namespace cv::settings {
struct AgentSetting;
}
namespace cv::directivekey {
class Store;
}

namespace cv::clouddirectives {

struct reportGates;

// gates: those of the configuration, roles and quick-buttons reports; none
// leaves those reports out.
nlohmann::ordered_json DeviceExtra(const Context& ctx, const pages::Deps& deps, directivekey::Store* key,
                                   reportGates* gates = nullptr);
std::map<std::string, std::string> tillSettingsReportFor(const Context& ctx, const pages::Deps& deps,
                                                         std::span<const settings::AgentSetting> entries);
std::map<std::string, std::vector<std::string>> remoteTillSettingOptions();
nlohmann::ordered_json collectProblems(const Context& ctx, const pages::Deps& deps);

}  // namespace cv::clouddirectives
