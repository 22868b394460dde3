#pragma once
// The first run's guess at the shop's country and language, from the
// machine's time zone and its locale environment. A guess only pre-selects
// a choice; it never hides one. Nothing else is consulted.

#include <functional>
#include <span>
#include <string>
#include <string_view>

namespace cv::pages::settingscreens {

// The sources, replaceable (tests): the locale value ("LC_ALL" when set, else
// "LANG") and the zone name (systemTimezoneName).
extern std::function<std::string()> localeEnvSource;
extern std::function<std::string()> timezoneSource;

// The process's zone ("TZ", without a leading ":") when it names one, else
// timezoneNameFromFiles.
std::string systemTimezoneName();
// "<root>etc/timezone" trimmed, else the part of the "<root>etc/localtime"
// link's target after "/zoneinfo/", else "". root ends with "/".
std::string timezoneNameFromFiles(std::string_view root = "/");

struct localeHint {
  std::string Language;  // lower case; "" for none
  std::string Region;    // upper case; "" for none
  bool operator==(const localeHint&) const = default;
};
// "de_DE.UTF-8" gives de and DE; "C" and "POSIX" give nothing.
localeHint parseLocaleEnv(std::string_view value);

// One of the candidates or "": the zone's country first, else the locale's region.
std::string detectCountry(std::span<const std::string> candidates);

struct detectedLanguage {
  std::string Language;  // "" for none
  bool Installed = false;
};
detectedLanguage detectLanguage();

}  // namespace cv::pages::settingscreens
