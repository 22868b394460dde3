#pragma once
// The card readers settings screen and the sale screen's reader picker.

#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/cardreaders/card_readers_repo.h"

namespace cv::auth {
class Router;
}

namespace cv::pages {
struct Deps;
struct FleetServices;
struct SaleServices;
}

namespace cv::pages::cardreaderscreens {

struct readerPickerRow {
  std::string ID, Name, Method, ProviderName, Kind, State, Reason, OfflineKey;
  bool Selectable = false, Default = false, LastUsed = false;
};

struct readerPickerView {
  std::string Method;
  std::vector<readerPickerRow> Rows;
  std::string DefaultID;
  bool Pinned = false, Auto = false;
  int Selectable = 0;
  int64_t Total = 0;
};

struct readerProviderOption {
  std::string Key, Name;
};

struct readerSettingsRow {
  ::cv::cardreaders::CardReader Reader;
  std::string ProviderName, KindKey, LegacyKey, PluginName;
  bool NeedsUpdate = false, UnattendedAllowed = false;
};

struct readerSettingsView {
  std::vector<readerSettingsRow> Rows;
  std::vector<readerProviderOption> Providers, NeedsUpdate;
  int Count = 0, Max = ::cv::cardreaders::kMaxActiveReaders;
  bool AtLimit = false;
  std::string Msg, MsgKind, MsgArg;
};

// "GET /api/pos/card-readers" and the settings routes; the picker asks the
// readers' state through sale's payment plug-ins.
void registerCardReaders(auth::Router& router, const Deps& deps, const FleetServices& links, const SaleServices& sale);
void registerCardReaderSettings(auth::Router& router, const Deps& deps, const FleetServices& links);

Status buildReaderPicker(const Context& ctx, const Deps& deps, const SaleServices& sale, std::string_view method,
                         readerPickerView& out);
Status buildReaderSettings(const Context& ctx, const Deps& deps, readerSettingsView& out);
// Whether the plug-in answers reader asks for the method ("payment.<method>.readers").
Result<bool> hasReadersHook(const Context& ctx, const Deps& deps, std::string_view plugin_id, std::string_view method);
// The reader is driving a payment now, or a tender left a leg of unknown outcome on it.
bool readerNeededByAPayment(const Deps& deps, std::string_view reader_id);

}  // namespace cv::pages::cardreaderscreens
