#pragma once
// The plug-in manifest ("manifest.json"): the record with every declaration a
// plug-in makes, and ParseManifest, which reads it and holds it to the rules
// the till trusts a plug-in by. Free JSON members (entry and hook "config",
// setting defaults) are kept as their JSON text so this header stays light;
// an empty text means absent (or JSON null).

#include <cstdint>
#include <istream>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"

namespace cv::plugins::manifest {

struct ManifestEntry {
  std::string Type;
  std::string Key;
  std::string Label;
  std::string IconPath;
  std::string IconName;
  int64_t SortOrder = 0;
  std::string ParentPageKey;
  std::string MenuGroup;
  std::string Route;
  std::string TargetAction;
  std::string TriggerEvent;
  std::string Config;  // JSON object text, "" when absent
  std::vector<std::string> Entities;
  std::vector<std::string> FileFormats;
  std::string Source;
  std::vector<std::string> FileHeaders;
  std::string View;
  std::string Slot;
  std::string OpensView;
  bool operator==(const ManifestEntry&) const = default;
};

struct ManifestHook {
  std::string Event;
  std::string Action;
  int64_t Priority = 0;
  std::string Config;
  bool operator==(const ManifestHook&) const = default;
};

struct ManifestSettingOption {
  std::string Value;
  std::string Label;
  bool operator==(const ManifestSettingOption&) const = default;
};

struct ManifestSettingCondition {
  std::string Key;
  std::optional<std::vector<std::string>> In;  // absent is written as null, empty as []
  bool operator==(const ManifestSettingCondition&) const = default;
};

struct ManifestSettingMapValue {
  std::string Type;
  std::optional<int64_t> Min;
  std::optional<int64_t> Max;
  int64_t MaxLen = 0;
  std::vector<ManifestSettingOption> Options;
  bool operator==(const ManifestSettingMapValue&) const = default;
};

struct ManifestSetting {
  std::string Key;
  std::string DefaultValue;  // JSON text of the free value, "" for none
  std::string Scope;
  std::string Type;
  std::string Label;
  std::string Help;
  std::vector<ManifestSettingOption> Options;
  std::optional<ManifestSettingCondition> ShowWhen;
  std::string Tab;
  bool Required = false;
  std::optional<int64_t> Min;
  std::optional<int64_t> Max;
  int64_t MaxLen = 0;
  std::string Placeholder;
  std::vector<ManifestSetting> Fields;
  std::string TitleField;
  int64_t MinItems = 0;
  int64_t MaxItems = 0;
  std::string MapOver;
  std::optional<ManifestSettingMapValue> Value;
  bool OptionsAsk = false;
  std::vector<std::string> DependsOn;
  std::string Guide;
  std::string GuideURL;
  bool Paste = false;
  std::string Notice;
  bool operator==(const ManifestSetting&) const = default;
};

struct ManifestSettingsTab {
  std::string ID;
  std::string Label;
  std::string Help;
  std::optional<ManifestSettingCondition> ShowWhen;
  bool operator==(const ManifestSettingsTab&) const = default;
};

struct ManifestSettingsTest {
  std::string ID;
  std::string Label;
  std::string Tab;
  bool Record = false;
  bool operator==(const ManifestSettingsTest&) const = default;
};

struct ManifestSettingsSetupStep {
  std::string Title;
  std::string Help;
  std::optional<std::vector<std::string>> Fields;  // absent is written as null, empty as []
  std::string Test;
  bool operator==(const ManifestSettingsSetupStep&) const = default;
};

struct ManifestSettingsSetup {
  std::optional<std::vector<ManifestSettingsSetupStep>> Steps;  // absent is written as null, empty as []
  bool operator==(const ManifestSettingsSetup&) const = default;
};

struct ManifestLimits {
  int64_t MemoryMB = 0;
  int64_t StorageMB = 0;
  int64_t HTTPBodyMB = 0;
  int64_t LongCallS = 0;
  bool operator==(const ManifestLimits&) const = default;
};

struct ManifestSchedule {
  std::string Event;
  int64_t EveryS = 0;
  int64_t JitterS = 0;
  bool operator==(const ManifestSchedule&) const = default;
};

struct ManifestDB {
  std::string Migrations;
  bool operator==(const ManifestDB&) const = default;
};

struct ManifestRetention {
  int64_t KeepYears = 0;
  std::string ReasonKey;
  bool operator==(const ManifestRetention&) const = default;
};

// A sales channel plug-in's connection, run by the cloud host; a till only
// holds it to its rules.
struct ManifestChannelAuthInject {
  std::string Header;
  bool operator==(const ManifestChannelAuthInject&) const = default;
};

struct ManifestChannelAuth {
  std::vector<std::string> Grants;
  std::string AuthorizeURL;
  std::string TokenURL;
  std::vector<std::string> Scopes;
  std::optional<ManifestChannelAuthInject> Inject;
  bool operator==(const ManifestChannelAuth&) const = default;
};

struct ManifestChannelLimits {
  int64_t MaxOptions = 0;
  int64_t MaxVariants = 0;
  bool operator==(const ManifestChannelLimits&) const = default;
};

struct ManifestChannelWebhookVerify {
  std::string Header;
  std::string Alg;
  std::string Encoding;
  bool operator==(const ManifestChannelWebhookVerify&) const = default;
};

struct ManifestChannelWebhook {
  std::vector<std::string> Topics;
  std::optional<ManifestChannelWebhookVerify> Verify;
  bool operator==(const ManifestChannelWebhook&) const = default;
};

struct ManifestChannel {
  std::string Kind;
  std::string Account;
  std::string AccountSuffix;
  std::optional<ManifestChannelAuth> Auth;
  std::map<std::string, std::string> Capabilities;
  std::optional<ManifestChannelLimits> Limits;
  std::vector<std::string> PushFields;
  bool StockLocations = false;
  std::optional<ManifestChannelWebhook> Webhooks;
  std::vector<ManifestSchedule> Schedules;
  bool operator==(const ManifestChannel&) const = default;
};

struct Manifest {
  std::string ID;
  std::string Name;
  std::string Version;
  std::string Description;
  std::string Author;
  std::string Website;
  std::string Entrypoint;
  std::string Executable;
  std::string Runtime;
  std::string CanonicalType;
  std::string DeviceArch;
  std::string MinPosVersion;
  std::string Signature;
  std::string ArtifactHash;
  std::string ContentDigest;
  std::string ContentSignature;
  std::vector<ManifestEntry> Entries;
  std::vector<ManifestSetting> Settings;
  std::vector<ManifestHook> Hooks;
  std::vector<std::string> Permissions;
  std::vector<std::string> Provides;
  std::vector<std::string> Markets;
  int64_t WasmABI = 0;
  std::optional<ManifestLimits> Limits;
  std::vector<ManifestSchedule> Schedules;
  std::optional<ManifestDB> DB;
  std::optional<ManifestRetention> Retention;
  std::vector<std::string> ViewsUsed;
  std::vector<ManifestSettingsTab> SettingsTabs;
  std::vector<ManifestSettingsTest> SettingsTests;
  std::optional<ManifestSettingsSetup> SettingsSetup;
  std::optional<std::vector<std::string>> Hosts;  // absent: runs on the till
  int64_t ChannelContract = 0;
  std::optional<ManifestChannel> Channel;

  bool operator==(const Manifest&) const = default;

  // The ABI level the module is run at: 2 when none is declared.
  int64_t EffectiveWasmABI() const;
  // Limits after defaults and caps; "android" and "ios" take the lower caps.
  ManifestLimits EffectiveLimits(std::string_view platform) const;
  // Whether the first top-level setting with this key is of that type.
  bool SettingDeclaredEndpoint(std::string_view key) const;
  bool SettingDeclaredSecret(std::string_view key) const;
  // The first top-level declaration with this key, or null.
  const ManifestSetting* SettingDecl(std::string_view key) const;
};

// "runtime=wasm abi=2 memory_mb=64 …": what the till runs the plug-in with.
std::string EffectiveSummary(const Manifest& m, std::string_view platform);

// The manifest as JSON: members in the record's order, those that may be left
// out left out when empty, free objects with sorted keys; what ParseManifest
// reads back is the same record. Fails only on a free value that is not JSON.
Result<std::string> MarshalManifest(const Manifest& m);

// Reads and validates one manifest; the first violated rule is the error.
Result<Manifest> ParseManifest(std::istream& in);
Result<Manifest> ParseManifestText(std::string_view text);

// The configuration stored for an entry: its "config" merged with its own
// import, view and slot members, keys sorted; "" when there is nothing.
std::string entryConfigJSON(const ManifestEntry& entry);

// The entry types and setting types, in the order messages list them.
const std::vector<std::string_view>& EntryTypes();
const std::set<std::string, std::less<>>& EntryTypeSet();
const std::vector<std::string_view>& SettingTypes();

// Identifier and version rules (single safe path components, also on Windows).
Status ValidatePluginID(std::string_view id);
Status ValidatePluginVersion(std::string_view version);
bool windowsUnsafe(std::string_view name);
// Whether a segment is one of the core's own event namespaces.
bool IsCoreEventNamespace(std::string_view segment);
// Logs the defaulted-runtime warning the first time for each id.
void warnDefaultRuntimeOnce(std::string_view id);

// A relative '/' path that stays inside the plug-in folder after cleaning.
bool RelativePathInside(std::string_view path);

// Settings.
bool ValidEndpointURL(std::string_view text);
Status validateSettingDefaults(const Manifest& m);
// The settings block: the form of each declaration, then types, tabs, tests,
// setup steps and show_when cycles. The first failing check is the error.
Status validateSettingForm(const Manifest& m);
Status validateSettingsV2(const Manifest& m);
// A choice value a plug-in offers: 1..64 bytes of UTF-8, no comma, no
// surrounding white space, no control character.
bool AskedChoiceValueOK(std::string_view value);
// What is wrong with a list or map value (JSON text) under its declaration,
// "" when it fits; other types are not judged here.
std::string SettingValueShape(const ManifestSetting& decl, std::string_view valueJSON);

// Permissions and network grants.
std::string normGrantHost(std::string_view host);
bool validGrantHost(std::string_view host);
bool isKnownPermission(std::string_view perm);
Status validatePermissions(const Manifest& m);
Status validateTapFields(const Manifest& m);
bool IsTapEntryConfig(std::string_view configJSON);

struct SettingBound {
  std::vector<std::string> Keys;
  bool IsSettingBound = false;
};
Result<SettingBound> ParseSettingBoundPermission(std::string_view perm);
Status validateSettingBoundPermissions(const Manifest& m);

struct ValidationHost {
  std::string Host;
  bool IsValidation = false;
};
Result<ValidationHost> ParseValidationPermission(std::string_view perm);
Status validateValidationPermissions(const Manifest& m);
// host:port split the way network addresses are split; port not range-checked.
bool splitTCPGrantAddr(std::string_view addr, std::string& host, int64_t& port);
bool probeableHost(std::string_view normalizedHost);

// Capabilities and markets.
Status validateProvidesAndMarkets(const Manifest& m);

// Import entries: "source" and "file_headers" of every entry, file sources
// with their formats, items entity and identifying header row.
Status validateImportEntrySource(const std::vector<ManifestEntry>& entries);
Status validateFileRowsEntry(const ManifestEntry& entry);
// " .CSV" is "csv": trimmed, one leading dot dropped, lower case.
std::string NormalizeFileFormat(std::string_view format);
// The headers trimmed, blank ones dropped, in order.
std::vector<std::string> trimmedFileHeaders(const std::vector<std::string>& headers);

// The run-host and sales-channel rules: a channel plug-in runs only in the
// cloud host, under channel contract 1, with nothing but its channel block.
Status validateChannelFields(const Manifest& m);

// Module rules.
Status validateABI3Fields(const Manifest& m);
Status validatePageEntryUploads(const std::vector<ManifestEntry>& entries);
Status validateButtonOpensView(const std::vector<ManifestEntry>& entries);
Status validateMigrationsDir(std::string_view dir);
const ManifestEntry* overlayPageEntry(const std::vector<ManifestEntry>& entries, std::string_view view);
const std::vector<std::string_view>& ContentSlots();

}  // namespace cv::plugins::manifest
