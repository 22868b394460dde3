#pragma once
// The start-up record of this till, as the boot logs it in one line and the
// diagnostics screen shows it: the build, the folders, the cloud endpoint and
// enrolment, and the till's start-up role.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "internal/logging/startup.h"

namespace cv::config {
struct Config;
}

namespace cv::app {

// A setting's value; none when it is unset or cannot be read. The boot reads
// through this before the page layer exists.
using SettingGetter = std::function<std::optional<std::string>(std::string_view key)>;

// "backoffice" when "display.mode" is "backoffice", else "replica" while the
// till follows a main till ("sync.primary_url" set), else "primary".
std::string tillRole(const SettingGetter& get);

logging::StartupInfo TillStartupInfo(const config::Config& cfg, const SettingGetter& get, std::string_view env_file);

}  // namespace cv::app
