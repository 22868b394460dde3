#pragma once
// The save's checks of a posted settings form: every stored setting visible
// under the posted values is checked by its declared type, hidden ones are
// neither checked nor written, a blank secret keeps its value and only values
// that differ from the stored ones become writes. Any field error means
// nothing may be written.

#include <map>
#include <string>
#include <vector>

#include "internal/pages/pluginsettings/settings_takeaway.h"

namespace cv::pages::pluginsettings {

// Secret by its key's name or by its declaration; every key is without declarations.
bool settingIsSecret(const Manifest* m, std::string_view key);

// The notice shown above a setting of the AI integration plug-in, or "".
std::string settingNoticeKey(std::string_view plugin, std::string_view key, std::string_view value);
std::string settingNoticeText(std::string_view locale, std::string_view noticeKey);

struct SettingsCheck {
  std::vector<pluginreg::PluginSettingWrite> writes;
  std::map<std::string, FieldError, std::less<>> errors;
  std::map<std::string, RateMap, std::less<>> takeaway;  // new takeaway maps, by key
  std::set<std::string, std::less<>> refusedTaxRows;
};
// Whether the form carried the takeaway table (the save must read the tax codes).
bool takeawayTyped(const PostedForm& form);
// rows: the stored rows by key, sealed values opened; taxCodes: the active
// codes when the takeaway table was posted.
SettingsCheck validatePluginSettings(const PostedForm& form, const std::vector<pluginreg::PluginSettingRow>& rows,
                                     const Manifest* m, int decimals, std::string_view locale,
                                     const std::vector<catalog::TaxCodeView>* taxCodes = nullptr);

}  // namespace cv::pages::pluginsettings
