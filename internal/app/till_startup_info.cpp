/*
 * Builds the start-up record by putting together the build constants, the configuration, the
 * enrolment state and the settings. The role comes from the settings reader alone, so it can be
 * worked out with any lookup function.
 */
#include "internal/app/till_startup_info.h"

#include "internal/base/text.h"
#include "internal/buildinfo/buildinfo.h"
#include "internal/cloud/enrol/enrol.h"
#include "internal/config/config.h"
#include "internal/logging/log_file.h"
#include "internal/updates/release.h"

namespace cv::app {

std::string tillRole(const SettingGetter& get) {
  auto trimmed = [&](std::string_view key) {
    auto v = get(key);
    return v ? std::string(TrimSpace(*v)) : std::string();
  };
  // Display mode is tested first, so a back office that also follows a main till is still
  // "backoffice". An unset and a blank setting read alike.
  if (trimmed("display.mode") == "backoffice") return "backoffice";
  if (!trimmed("sync.primary_url").empty()) return "replica";
  return "primary";
}

logging::StartupInfo TillStartupInfo(const config::Config& cfg, const SettingGetter& get, std::string_view env_file) {
  enroll::EnrolmentStatus st = enroll::CurrentStatus();
  // Designated initializers must keep the order in which StartupInfo declares its fields.
  return {.Version = std::string(buildinfo::Version()),
          .GOOS = std::string(logging::BuildOS()),
          .GOARCH = std::string(logging::BuildArch()),
          .DataDir = cfg.DataDir,
          .EnvFile = std::string(env_file),
          .EndpointURL = enroll::Effective(cfg).Marketplace.EndpointURL,
          .Enrolled = st.Registered,
          .StoreID = enroll::StoreInUse(cfg),
          .Role = tillRole(get),
          .LogFile = logging::FilePath(),
          .UpdateKeysFromEnv = updates::ReleaseKeys().from_env};
}

}  // namespace cv::app
