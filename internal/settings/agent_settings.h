#pragma once
// The settings an AI assistant may see and, for a few, change: a fixed
// catalogue of 31 entries with how each is labelled, linked, typed and
// protected. It feeds the core view "settings.describe.v1", the assistant's
// settings changes, the cloud's set-a-setting directive and the list of keys
// the cloud may set. The catalogue never changes; everything here is safe
// from any thread.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "internal/base/context.h"
#include "internal/base/error.h"

namespace cv::db {
class Querier;
}

namespace cv::settings {

struct AgentSetting {
  std::string_view Key;
  std::string_view Anchor;    // the settings page's fragment that edits it
  std::string_view LabelKey;  // message keys
  std::string_view HelpKey;   // may be empty
  std::string_view Kind;      // "bool" or "text"
  bool Readable = false;      // its value may be shown to the assistant
  bool Writable = false;      // the assistant may change it
  std::string_view AuditAction;
  std::string_view TrueValue, FalseValue;  // the stored texts for on and off
  std::string_view Default;                // assumed when unset or unreadable
  std::string_view ValueType;              // "bool", "text", "enum", "int" or "list"
  std::string_view Sensitivity;            // "normal" or "sensitive"
  bool ValueSecret = false;
  int64_t Min = 0, Max = 0;  // an "int" setting's inclusive range
  std::string_view Unit;
  std::span<const std::string_view> Allowed;  // an "enum" setting's values, where listed
  bool RemoteWritable = false;                // the cloud may set it by directive
  std::string_view Link;                      // a page used instead of the settings anchor

  // Whether the setting is on: the stored text (trimmed) when it reads as a
  // boolean, else the default; false when neither does.
  bool BoolState(std::string_view stored, bool found) const;
};

// The catalogue in its order.
std::span<const AgentSetting> AgentSettings();
// The entry of exactly this key.
const AgentSetting* LookupAgentSetting(std::string_view key);
// The keys the cloud may set.
std::set<std::string> RemoteWritableKeys();

// One settings row's value, or nothing without a row; errors unchanged.
Result<std::optional<std::string>> AgentSettingRaw(const Context& ctx, db::Querier& q, std::string_view key);

// The describe view's texts: message key -> text.
using AgentSettingsTranslator = std::function<std::string(std::string_view key)>;

// One row of "settings.describe.v1". Help and Value are left out of the JSON
// when empty.
struct AgentSettingViewRow {
  std::string Key;
  std::string Link;
  std::string Label;
  std::string Help;
  std::string Kind;
  bool Writable = false;
  std::string Value;
  bool operator==(const AgentSettingViewRow&) const = default;
};
void to_json(nlohmann::json& j, const AgentSettingViewRow& row);

// Every catalogue entry with its texts and, where it may be shown, its value:
// "on"/"off" for a boolean, else the stored text trimmed and cut to 200 bytes;
// labels and help through text (none: each key is its own text). A read
// error fails the whole view.
Result<std::vector<AgentSettingViewRow>> runSettingsDescribe(const Context& ctx, db::Querier& q,
                                                             const AgentSettingsTranslator& text = {});

}  // namespace cv::settings
