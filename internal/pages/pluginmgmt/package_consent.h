#pragma once
// What a person is asked to allow before a plug-in is installed from the
// store or updated from the plug-ins page: the permissions its package
// declares (read from the verified manifest; before a download, the store
// listing's), each described in their language, with whether the listing
// named it, whether the installation holds it back until a manager grants it
// on the plug-in's settings page, and whether the plug-in cannot work
// without it. For an update, a permission the installed version already
// declares keeps the decision made then and is shown as such, not asked.

#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace cv::plugins::manifest {
struct Manifest;
}

namespace cv::pages::pluginmgmt {

struct ConsentItem {
  std::string Name;
  std::string Desc;       // empty when the permission has no description
  bool Held = false;      // granted only by a manager on the settings page
  bool Required = false;  // "events:receive" of a plug-in with hooks or schedules
  bool Unlisted = false;  // the package asks it and the store listing does not name it
  bool Kept = false;      // an update: the installed version declares it; its grant stays as it is
  bool Granted = false;   // ... and holds it now
};

// What the listing names (listed) beside what is asked: from_package says
// `asked` is the verified package's own list, so a name the listing lacks
// is marked. installed: an update's current permissions (name -> granted);
// nullptr for an install.
std::vector<ConsentItem> ConsentItems(std::span<const std::string> asked, std::span<const std::string> listed,
                                      bool from_package, bool needs_events,
                                      const std::map<std::string, bool, std::less<>>* installed,
                                      std::string_view locale);

// The same, of a verified package's manifest.
std::vector<ConsentItem> PackageConsent(const plugins::manifest::Manifest& m, std::span<const std::string> listed,
                                        const std::map<std::string, bool, std::less<>>* installed,
                                        std::string_view locale);

}  // namespace cv::pages::pluginmgmt
