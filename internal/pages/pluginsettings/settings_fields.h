#pragma once
// One field of a plug-in's settings form, shared by the page, its save and
// the options asked from the plug-in: posted field names, the value a setting
// holds now (stored or posted), show_when visibility of settings and tabs,
// stored typed values read for display, typed numbers parsed and the checks
// of number and text fields.
//
// Stored integers: money in minor units, percent in basis points, number
// plain; all within ±2^53.

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/plugins/manifest/manifest.h"
#include "internal/pluginreg/settings_repo.h"

namespace cv::pages::pluginsettings {

using Manifest = plugins::manifest::Manifest;
using Decl = plugins::manifest::ManifestSetting;
using Condition = plugins::manifest::ManifestSettingCondition;

inline constexpr std::string_view kValueField = "setting_";
inline constexpr std::string_view kPresentField = "present_setting_";
inline constexpr std::string_view kClearField = "clear_setting_";
inline constexpr int64_t kMaxStoredInt = 9007199254740992;  // 2^53

// A posted form: each field's values in the order posted.
using PostedForm = std::map<std::string, std::vector<std::string>, std::less<>>;
// Key → text.
using Values = std::map<std::string, std::string, std::less<>>;

// A refused field: its message key and the value put into the message's "%s".
struct FieldError {
  std::string key;
  std::string arg;
  bool operator==(const FieldError&) const = default;
};
// The message in a locale.
std::string fieldErrorText(const FieldError& e, std::string_view locale);

// The first value of a field, or none.
const std::string* firstValue(const PostedForm& form, std::string_view field);

// Key → stored value, one level of JSON-string quoting undone. Of rows
// sharing a key the first stands unless a later one is global.
Values storedControlValues(const std::vector<pluginreg::PluginSettingRow>& rows);
// The value steering visibility now: a declared bool takes the posted switch
// when it was present, a declared secret always its stored value (what is
// typed into a secret never steers), any other key its first posted value,
// trimmed, else its stored value.
std::string controlValue(const Manifest* m, const PostedForm* form, const Values& stored, std::string_view key);
// controlValue for every stored key; the stored values without a form.
Values controlValues(const Manifest* m, const PostedForm* form, const Values& stored);

struct SubmittedBool {
  bool value = false;
  bool present = false;
};
// Present when the marker or the value field was posted; on unless the value
// is blank, "0" or "false" in any letter case.
SubmittedBool submittedBool(const PostedForm& form, std::string_view key);

// Shown unless a condition is set and the value is not one it lists; a plain
// choice holding a stale value outside its options hides nothing.
bool showWhenHidden(const Manifest* m, const std::optional<Condition>& c, std::string_view value);

// The show_when evaluator of one request.
class settingVisibility {
 public:
  settingVisibility(const Manifest* m, const Values& stored, const Values& control)
      : m_(m), stored_(stored), control_(control) {}
  bool fieldHidden(std::string_view key);
  bool tabHidden(std::string_view tab);
  // Hidden itself or by its tab.
  bool skipped(std::string_view key);

 private:
  std::string controllerValue(std::string_view controller);
  const Manifest* m_;
  const Values& stored_;
  const Values& control_;
  std::map<std::string, bool, std::less<>> memo_;
  std::set<std::string, std::less<>> busy_;
};

struct StoredField {
  std::string text;
  bool checked = false;
  bool invalid = false;
  bool operator==(const StoredField&) const = default;
};
// A stored value of a bool, money, number or percent as shown.
StoredField readStoredField(std::string_view type, std::string_view stored, int decimals, std::string_view locale);

Result<int64_t> parseSettingNumber(std::string_view type, std::string_view text, int decimals);
// Major units with the locale's decimal mark (money, percent) or a plain integer.
std::string formatSettingNumber(std::string_view type, int64_t n, int decimals, std::string_view locale);
// A declared min or max in a message: money with its currency, percent with
// "%", number plain.
std::string formatSettingLimit(std::string_view type, int64_t n, std::string_view locale);

struct FieldResult {
  std::string json;  // the JSON text to store
  std::optional<FieldError> error;
};
FieldResult validateNumberField(const Decl& d, std::string_view text, int decimals, std::string_view locale);
// Limits apply only with a declaration; max_len counts code points.
FieldResult validateTextField(const Decl* d, std::string_view text, std::string_view locale);

}  // namespace cv::pages::pluginsettings
