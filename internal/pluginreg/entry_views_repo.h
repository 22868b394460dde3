#pragma once
// The read side of the registry for screens and the runtime: plug-ins for the
// management screen, the runtime's lists, and the live entries of each kind
// (an entry is live when it and its plug-in are both active; the install
// state is not asked). Where a screen needs a few keys of an entry's config,
// they are decoded here into typed fields beside the raw config: keys match
// in any letter case, and a config that is not a JSON object, or gives one
// of the keys a value of the wrong type, leaves every derived field empty
// (the row is still listed).
//
// PluginEntryViewsRepo holds nothing; failures come back as
// "plugin.<op>: ...", never logged.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/db/querier.h"

namespace cv::pluginreg {

struct ManagedPluginRow {
  std::string ID, Name, Version;
  bool IsActive = false;
  std::string TrustLevel, InstallState, Author;
  bool operator==(const ManagedPluginRow&) const = default;
};

struct InstalledPluginRow {
  std::string ID, Name, Version, Author, Runtime, Entrypoint;
  bool IsActive = false;
  std::string InstallState, InstalledSHA256;
  bool operator==(const InstalledPluginRow&) const = default;
};

struct MenuEntryRow {
  std::string PluginID, Key, Route, Label, MenuGroup;
  // The plug-in's permission names and their granted flags ("0"/"1"), joined
  // with "," in the same order; absent when it has none.
  std::optional<std::string> RequiredPermissions;
  std::optional<std::string> GrantedFlags;
  std::string IconName;
  std::string Slot;  // config "content_slot"
  bool operator==(const MenuEntryRow&) const = default;
};

struct ReceiptTemplateRow {
  std::string PluginID, PluginName, PluginVersion, EntryKey;
  int64_t SortOrder = 0;
  std::string ConfigJSON;
  bool operator==(const ReceiptTemplateRow&) const = default;
};

struct PaymentEntryRow {
  std::string PluginID, PluginName, EntryKey, Label, TriggerEvent, ConfigJSON;
  bool operator==(const PaymentEntryRow&) const = default;
};

struct PageEntryRow {
  std::string PluginID, PluginName, PluginVersion, EntryKey, Label, Route, ConfigJSON;
  std::string View;         // config "view"
  int64_t UploadMaxMB = 0;  // config "upload_max_mb" when a whole number from 1 to 32
  std::string Slot;         // config "content_slot"
  bool operator==(const PageEntryRow&) const = default;
};

struct ButtonEntryRow {
  std::string PluginID, PluginVersion, PluginName, EntryKey, Label, IconPath, ParentPageKey, TargetAction, TriggerEvent;
  int64_t SortOrder = 0;
  std::string ConfigJSON;
  std::string OpensView;  // config "opens_view"
  bool operator==(const ButtonEntryRow&) const = default;
};

struct ExportEntryRow {
  std::string PluginID, Key, Label;
  int64_t SortOrder = 0;
  std::vector<std::string> Entities;  // config "entities"
  bool operator==(const ExportEntryRow&) const = default;
};

struct ImportEntryRow {
  std::string PluginID, Key, Label;
  int64_t SortOrder = 0;
  std::vector<std::string> Entities;     // config "entities"
  std::vector<std::string> FileFormats;  // config "file_formats"
  std::string Source;                    // config "source"
  std::vector<std::string> FileHeaders;  // config "file_headers"
  std::string PluginName;
  bool operator==(const ImportEntryRow&) const = default;
};

struct ThemeRow {
  std::string PluginID, PluginVersion, EntryKey, Label, ConfigJSON;
  bool operator==(const ThemeRow&) const = default;
};

struct LayoutEntryRow {
  std::string PluginID, PluginName, EntryKey, ConfigJSON;
  bool operator==(const LayoutEntryRow&) const = default;
};

class PluginEntryViewsRepo {
 public:
  // Every plug-in, by name with A-Z folded.
  Result<std::vector<ManagedPluginRow>> ListManagedPlugins(const Context& ctx, db::Querier& q) const;
  // Runtime "wasm", active or not, by id.
  Result<std::vector<std::string>> ListWasmPluginIDs(const Context& ctx, db::Querier& q) const;
  // Active plug-ins in any install state, by id.
  Result<std::vector<InstalledPluginRow>> ListInstalledPlugins(const Context& ctx, db::Querier& q) const;
  // Live "page" entries by sort order, then label.
  Result<std::vector<MenuEntryRow>> ListMenuEntries(const Context& ctx, db::Querier& q) const;
  // The lists below are by sort order, plug-in id, key unless said otherwise.
  Result<std::vector<ReceiptTemplateRow>> ListReceiptTemplates(const Context& ctx, db::Querier& q) const;
  // The distinct events of the plug-in's active hooks.
  Result<std::vector<std::string>> ListPluginHookEvents(const Context& ctx, db::Querier& q,
                                                        std::string_view plugin_id) const;
  // By sort order, then label. Errors "list payment entries: ..." and
  // "scan payment entry: ...".
  Result<std::vector<PaymentEntryRow>> ListPaymentEntries(const Context& ctx, db::Querier& q) const;
  Result<std::vector<PageEntryRow>> ListPageEntries(const Context& ctx, db::Querier& q) const;
  Result<std::vector<ButtonEntryRow>> ListButtonEntries(const Context& ctx, db::Querier& q) const;
  // "export" and "report" entries in one list.
  Result<std::vector<ExportEntryRow>> ListExportEntries(const Context& ctx, db::Querier& q) const;
  Result<std::vector<ImportEntryRow>> ListImportEntries(const Context& ctx, db::Querier& q) const;
  Result<std::vector<ThemeRow>> ListThemeEntries(const Context& ctx, db::Querier& q) const;
  Result<std::vector<LayoutEntryRow>> ListLayoutEntries(const Context& ctx, db::Querier& q) const;
  // Every "layout" entry of the other plug-ins, live or not, by plug-in id and
  // key; PluginName stays empty. For the manifest checks, in the install
  // transaction.
  Result<std::vector<LayoutEntryRow>> ListLayoutEntriesExcept(const Context& ctx, db::Querier& q,
                                                              std::string_view plugin_id) const;
};

}  // namespace cv::pluginreg
