#pragma once
// The data folder of the process and the paths inside it. The configuration
// publishes the folder once at start; every component that stores files builds
// its paths through Data or Plugins. Safe from any thread.

#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>

namespace cv::paths {

// Publishes the process-wide data folder.
void SetDataDir(std::string dir);
// The data folder; "./data" while none is set.
std::string DataDir();

// The data folder joined with the parts, cleaned ("." and ".." resolved, no trailing separator).
std::string Data(std::initializer_list<std::string_view> parts = {});
// The data folder's "plugins" folder joined with the parts.
std::string Plugins(std::initializer_list<std::string_view> parts = {});

// Joins and cleans like the platform's path join.
std::string Join(std::initializer_list<std::string_view> parts);

// The default data folder for a platform ("windows", "darwin", or any other),
// given an environment look-up and a home-folder look-up (empty when unknown).
std::string defaultFor(std::string_view platform, const std::function<std::string(std::string_view)>& lookup,
                       const std::function<std::string()>& home);

}  // namespace cv::paths
