#pragma once
// The start-up facts of the till, as one log line and as a remembered copy for
// the diagnostics panel. The copy sits behind its own lock; safe from any thread.

#include <string>
#include <string_view>

namespace cv::logging {

struct StartupInfo {
  std::string Version;
  std::string GOOS;    // operating system, as "windows" or "linux"
  std::string GOARCH;  // processor architecture, as "amd64" or "arm64"
  std::string DataDir;
  std::string EnvFile;  // the env file that was read; empty when none
  std::string EndpointURL;
  bool Enrolled = false;
  std::string StoreID;
  std::string Role;
  std::string LogFile;  // the attached log file; empty when none
  bool UpdateKeysFromEnv = false;  // a test build trusts the environment's release keys

  // "startup: version=… os=…/… data_dir="…" pos_env="…" cloud_host=… enrolled=…
  // store=… role=… log_file="…"", then "; update keys from environment" when so
  std::string Line() const;
};

// The host (with its port) of a URL; "none" when empty, "invalid" when it has no host.
std::string EndpointHost(std::string_view url);
// "…" and the last four characters of a store id; "none" when empty.
std::string StoreSuffix(std::string_view id);

void RememberStartup(const StartupInfo& info);
// The remembered copy; all fields empty before the first RememberStartup.
StartupInfo RememberedStartup();

// The operating system and processor this program was built for, named the way
// the start-up line names them.
std::string_view BuildOS();
std::string_view BuildArch();

}  // namespace cv::logging
