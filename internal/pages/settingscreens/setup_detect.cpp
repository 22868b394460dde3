/*
 * Guesses country and language from two texts, a zone name and a locale value, which are asked for
 * anew on each call. detectCountry looks the zone up in a fixed table and goes on to the region
 * from parseLocaleEnv when that gives no offered country; detectLanguage uses the locale value
 * alone. An unset source, a missing variable or a missing file counts as empty text, so a guess
 * ends in an empty result rather than an error.
 */
#include "internal/pages/settingscreens/setup_detect.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "internal/base/text.h"
#include "internal/l10n/locale.h"

namespace cv::pages::settingscreens {

namespace {

const std::map<std::string_view, std::string_view>& timezoneCountries() {
  // Built on the first call and kept; the views point at literals, so they stay valid. A lookup
  // needs the exact spelling, which is why Asia/Kolkata and Asia/Calcutta both stand here.
  static const std::map<std::string_view, std::string_view> zones = {
      {"Europe/London", "GB"},       {"Asia/Tehran", "IR"},          {"Europe/Berlin", "DE"},
      {"Europe/Paris", "FR"},        {"Europe/Madrid", "ES"},        {"Europe/Rome", "IT"},
      {"Europe/Amsterdam", "NL"},    {"Europe/Lisbon", "PT"},        {"Europe/Istanbul", "TR"},
      {"Europe/Ankara", "TR"},       {"Asia/Dubai", "AE"},           {"Asia/Riyadh", "SA"},
      {"Asia/Kolkata", "IN"},        {"Asia/Calcutta", "IN"},        {"Asia/Karachi", "PK"},
      {"America/New_York", "US"},    {"America/Chicago", "US"},      {"America/Denver", "US"},
      {"America/Los_Angeles", "US"}, {"America/Anchorage", "US"},    {"America/Phoenix", "US"},
      {"Pacific/Honolulu", "US"},
  };
  return zones;
}

// Islands whose zone says nothing about which of their countries' shops this is.
bool noPresetTimezone(std::string_view zone) { return zone == "Atlantic/Azores" || zone == "Atlantic/Madeira"; }

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

bool among(std::string_view code, std::span<const std::string> candidates) {
  for (const auto& c : candidates) {
    if (c == code) return true;
  }
  return false;
}

}  // namespace

std::function<std::string()> localeEnvSource = [] {
  std::string all = env("LC_ALL");
  return all.empty() ? env("LANG") : all;
};
std::function<std::string()> timezoneSource = [] { return systemTimezoneName(); };

std::string systemTimezoneName() {
  std::string tz = env("TZ");
  if (tz.starts_with(":")) tz.erase(0, 1);
  if (!tz.empty() && tz != "Local") return tz;
  return timezoneNameFromFiles();
}

std::string timezoneNameFromFiles(std::string_view root) {
  std::string base(root);
  if (std::ifstream in(base + "etc/timezone"); in) {
    std::stringstream text;
    text << in.rdbuf();
    std::string zone(TrimSpace(text.str()));
    if (!zone.empty()) return zone;
  }
  std::error_code ec;
  // Reads the link without following it. A missing file, or one that is no link, sets ec and ends
  // in "".
  auto target = std::filesystem::read_symlink(base + "etc/localtime", ec);
  if (ec) return {};
  std::string t = target.string();
  size_t at = t.find("/zoneinfo/");
  if (at == std::string::npos) return {};
  return t.substr(at + std::string_view("/zoneinfo/").size());
}

localeHint parseLocaleEnv(std::string_view value) {
  std::string_view v = TrimSpace(value);
  if (v.empty()) return {};
  // The search starts at the second character, so a leading dot does not leave an empty language:
  // "de_DE.UTF-8" is cut to "de_DE", while ".UTF-8" stays whole.
  size_t cut = v.find_first_of(".@", 1);
  if (cut != std::string_view::npos) v = v.substr(0, cut);
  size_t us = v.find('_');
  localeHint out{ToLowerASCII(v.substr(0, us)), ""};
  // Tested after the cut and the lower-casing, so "C.UTF-8" is caught as well.
  if (out.Language == "c" || out.Language == "posix") return {};
  if (us != std::string_view::npos) {
    for (char c : v.substr(us + 1)) out.Region += static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
  }
  return out;
}

std::string detectCountry(std::span<const std::string> candidates) {
  std::string zone = timezoneSource ? timezoneSource() : std::string();
  // Ends the guess before the locale is read; otherwise pt_PT on Madeira would pick PT.
  if (noPresetTimezone(zone)) return {};
  // A country that is not offered does not end the search: Europe/Paris without FR on offer still
  // lets tr_TR give TR.
  if (auto it = timezoneCountries().find(zone); it != timezoneCountries().end() && among(it->second, candidates)) {
    return std::string(it->second);
  }
  localeHint hint = parseLocaleEnv(localeEnvSource ? localeEnvSource() : std::string());
  if (!hint.Region.empty() && among(hint.Region, candidates)) return hint.Region;
  return {};
}

detectedLanguage detectLanguage() {
  localeHint hint = parseLocaleEnv(localeEnvSource ? localeEnvSource() : std::string());
  if (hint.Language.empty()) return {};
  return {hint.Language, l10n::InstalledLocale(hint.Language)};
}

}  // namespace cv::pages::settingscreens
