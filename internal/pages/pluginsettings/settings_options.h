#pragma once
// Choices a plug-in offers for a "choice" setting declared with options_ask:
// the answer's rules, a cache per plug-in (10 minutes, 64 entries) with a
// generation that a save moves so an answer still in flight is not kept,
// and the rows of the dropdown.

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "internal/pages/pluginsettings/settings_fields.h"

namespace cv::pages::pluginsettings {

struct AskedOption {
  std::string Value, Label;
  bool operator==(const AskedOption&) const = default;
};

// The plug-in's answer {"options":[{"value","label"}]}; any fault rejects it whole.
Result<std::vector<AskedOption>> decodeSettingsOptionsAnswer(std::string_view answer);
// Version, setting key and a digest of the values (members in key order).
std::string settingsOptionsCacheKey(std::string_view version, std::string_view key, const Values& values);

class SettingsOptionsCache {
 public:
  using Clock = std::function<std::chrono::system_clock::time_point()>;
  explicit SettingsOptionsCache(Clock now = std::chrono::system_clock::now) : now_(std::move(now)) {}
  std::optional<std::vector<AskedOption>> get(const std::string& plugin, const std::string& key);
  uint64_t generation(const std::string& plugin);
  // Stores nothing when a save moved the generation since it was read.
  bool putIfGeneration(const std::string& plugin, uint64_t gen, const std::string& key, std::vector<AskedOption> opts);
  void dropPlugin(const std::string& plugin);

 private:
  struct Entry {
    std::vector<AskedOption> opts;
    std::chrono::system_clock::time_point at;
  };
  bool expired(const Entry& e) const;
  Clock now_;
  std::mutex mu_;
  std::map<std::string, std::map<std::string, Entry>> entries_;
  std::map<std::string, uint64_t> generations_;
};
SettingsOptionsCache& sharedOptionsCache();

struct ChoiceRow {
  std::string Value, Label;
  bool Selected = false, Unknown = false, Asked = false;
};
std::vector<ChoiceRow> mergeChoiceOptions(const Decl& d, std::string_view current, const std::vector<AskedOption>& asked,
                                          std::string_view locale);
// "failed", "saved_missing", "empty" or "".
std::string askedOptionsMessage(const Decl& d, std::string_view current, const std::vector<AskedOption>& asked,
                                bool failed);
// depends_on, then the show_when key, joined with ",".
std::string askOnKeys(const Decl& d);
// The values sent with the ask: no secrets, lists or maps; typed numbers
// normalised; what was not posted falls back to the stored value.
Values settingsAskValues(const Manifest& m, const PostedForm& form, const Values& stored, int decimals,
                         std::string_view locale);

}  // namespace cv::pages::pluginsettings
