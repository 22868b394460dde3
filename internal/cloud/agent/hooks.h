#pragma once
// The cloud sync agent's table of callbacks (Hooks), which the page layer
// fills and hands to Start, and the records the directive decoders give the
// callbacks. An empty field means the directive is not supported on this
// till.
//
// Callbacks that change the database receive the directive's transaction (q)
// right after the context: every write goes through it, and the agent writes
// the directive's result row in the same transaction, so the effect and its
// record commit together or not at all. A write on the pool instead would
// wait for the write lock q holds. Callbacks whose effect lies outside the
// database (printing, the kiosk, plug-in installs, image downloads, channel
// orders with their own transaction) receive no transaction.
//
// Every callback runs on the agent's task, one directive at a time.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/time.h"

namespace cv::db {
class DB;
class Querier;
}  // namespace cv::db
namespace cv::config {
struct Config;
}
namespace cv::tasks {
class Group;
}
namespace cv::catalog {
struct CategorySave;
struct ModifierGroupSave;
struct OptionSetSave;
struct VariantSave;
}  // namespace cv::catalog
namespace cv::channelorders {
struct ChannelOrderInput;
}

namespace cv::cloudsync {

// The item save of a "save_item" or "set_net_quantity" directive: absent
// fields leave the item as it is.
struct ItemPatch {
  std::string ID;
  bool Create = false;
  std::optional<std::string> Name, SKU, CategoryID, Color, Icon, ItemType;
  std::optional<int64_t> PriceMinor;
  std::optional<std::vector<std::string>> Barcodes, ModifierGroupIDs, ModifierOptOutIDs;
  std::optional<bool> Active, IsWeighed, StockUntracked;
  std::optional<int64_t> NetQuantityValue;
  std::optional<std::string> NetQuantityUnit;
  bool ClearNetQuantity = false;
};

struct ItemOptionSetsApply {
  std::string ItemID;
  std::vector<std::string> OptionSetIDs;  // empty: the item's option sets are cleared
  bool Generate = false;
};

struct ModifierGroupOption {
  std::string Name;
  int64_t PriceDeltaMinor = 0;
};

struct ReceiveStockRequest {
  std::string ItemID, VariantID, LocationID;
  double Quantity = 0;
  int64_t CostPrice = 0;  // minor units
  std::string Reason;
};

struct CountStockRequest {
  std::string ItemID, VariantID, LocationID;
  double Target = 0;
  Time CountedAt{}, CloudNow{}, ReceivedAt{};  // the last two zero when the answer carried no server time
  std::string Reason;
};

struct ImportCustomersDirective {
  std::string DirectiveID, JobID;
  int64_t ChunkIndex = 0;
  std::string Sealed;
};
struct ImportCustomersResult {
  std::string Message;
  std::string DataJSON;  // a JSON object's text; empty for none
};

struct CatalogImageRef {
  std::string Entity, ID, SHA256;
  int64_t Size = 0;
};
struct CatalogImage {
  std::string Entity, ID, SHA256;
  int64_t Size = 0;
  bool Clear = false;
  // Downloads the picture; set unless Clear.
  std::function<Result<std::string>(const Context&)> Fetch;
};

struct UserDirective {
  std::string DirectiveID, Type, CreatedBy, UserID;
  bool Create = false;
  std::optional<std::string> Username, DisplayName, Role;
  std::optional<bool> Active;
  std::optional<std::string> PINSealed;  // opened by the callback with the directive key
};

struct RoleDirective {
  std::string DirectiveID, Type, CreatedBy, Role, Label;
  std::vector<std::string> Grants;  // without repeats, in first-seen order
  bool Create = false;
};

struct PrintReportKPI {
  std::string Label, Value;
};
struct PrintReportRow {
  std::string Label;
  std::vector<std::string> Values;
};
struct PrintReport {
  std::string DeviceID, ReportKind, PeriodLabel;
  std::vector<PrintReportKPI> KPIs;  // at most 8
  std::vector<PrintReportRow> Rows;  // at most 30
  int64_t TruncatedCount = 0;        // rows the till will not print
};

struct GuestOrderLine {
  std::string ItemID, VariantID;
  int Qty = 0;
  std::vector<std::string> ModifierOptionIDs;
};
struct GuestOrder {
  std::string DirectiveID, ID, TableToken, Locale;
  std::vector<GuestOrderLine> Lines;
};
struct GuestOrderOutcome {
  std::string Refusal, DisplayNo;
  int64_t TotalMinor = 0;
  std::string Currency;
};

using ChannelOrderDirective = channelorders::ChannelOrderInput;
using Text = Result<std::string>;
using Q = db::Querier&;
template <class... A>
using Tx = std::function<Text(const Context&, Q, A...)>;  // a callback that writes the database
template <class... A>
using Outside = std::function<Text(const Context&, A...)>;  // one whose effect lies outside it
using OptText = std::optional<std::string>;
using OptIDs = std::optional<std::vector<std::string>>;

// The table, in its fixed order.
struct Hooks {
  Tx<const std::string&, const std::string&> SetSetting;                       // 1
  Tx<const std::string&, const std::string&, const OptText&> SetTillSetting;   // 2: expected value
  Outside<const std::string&> InstallPlugin;                                   // 3
  Outside<const std::string&> RemovePlugin;                                    // 4
  Tx<const std::string&, int64_t> SetPrice;                                    // 5
  Tx<const std::string&, const std::string&, const std::string&, double, const std::string&> AdjustStock;  // 6
  Tx<const ReceiveStockRequest&> ReceiveStock;                                 // 7
  Tx<const CountStockRequest&> CountStock;                                     // 8
  std::function<Result<ImportCustomersResult>(const Context&, Q, const ImportCustomersDirective&)>
      ImportCustomers;                                                          // 9
  Outside<const ChannelOrderDirective&> ApplyChannelOrder;                     // 10: its own transaction
  Tx<const std::string&, const std::string&> RenameItem;                       // 11
  Tx<const std::string&> DeactivateItem;                                       // 12
  Tx<const std::string&, int64_t, const std::string&> CreateItem;              // 13
  Tx<const std::string&, const std::string&> AddBarcode;                       // 14
  Outside<> FiscalTSEReady;  // 15: a cloud call and the credential file, outside the directive's transaction
  Tx<const std::string&> DiagnosticModeRevoke;                                 // 16
  Tx<const std::string&, const std::string&, const std::string&> UpsertCategory;  // 17
  Tx<const std::string&> CreateStockLocation;                                  // 18
  Tx<const std::string&, const std::string&> RenameStockLocation;              // 19
  Tx<const std::string&, bool> SetStockLocationActive;                         // 20
  Tx<const std::string&, const std::string&> SetRegisterLocation;              // 21
  Tx<const std::string&, const OptText&, const OptText&, const OptIDs&, const OptIDs&> UpdateCategory;  // 22
  Tx<const std::string&, const OptText&, const OptText&, const OptText&, const OptText&, std::optional<bool>,
     std::optional<bool>>
      UpdateItemDetails;                                                        // 23
  Tx<const std::vector<std::string>&> SetQuickButtonLayout;                    // 24
  Tx<const std::string&, const std::string&, bool, int64_t, int64_t, const std::vector<ModifierGroupOption>&>
      UpsertModifierGroup;                                                      // 25
  Tx<const ItemPatch&> SaveItem;                                               // 26
  Tx<const catalog::CategorySave&> SaveCategory;                               // 27
  Tx<const std::string&, const std::string&> DeleteCategory;                   // 28
  Tx<const catalog::ModifierGroupSave&> SaveModifierGroup;                     // 29
  Tx<const std::string&> DeleteModifierGroup;                                  // 30
  Tx<const std::string&> DeleteItem;                                           // 31
  Tx<const catalog::OptionSetSave&> SaveOptionSet;                             // 32
  Tx<const std::string&> DeleteOptionSet;                                      // 33
  Tx<const catalog::VariantSave&> SaveItemVariant;                             // 34
  Tx<const ItemOptionSetsApply&> ApplyItemOptionSets;                          // 35
  Tx<const std::vector<std::string>&> SetCategoryOrder;                        // 36
  Tx<const std::string&, const std::vector<std::string>&> SetCategoryItemOrder;  // 37
  std::function<Result<std::map<std::string, int64_t>>(const Context&)> ItemTilePositions;  // 38
  Outside<const CatalogImage&> SetCatalogImage;                                // 39: downloads first
  Tx<const UserDirective&> SaveUser;                                           // 40
  Tx<const UserDirective&> SetUserPIN;                                         // 41
  Tx<const UserDirective&> DeactivateUser;                                     // 42
  Tx<const RoleDirective&> SaveRole;                                           // 43
  Tx<const RoleDirective&> DeleteRole;                                         // 44
  Tx<const std::string&> RenameTill;                                           // 45
  Outside<const cloudsync::PrintReport&> PrintReport;                                    // 46
  Outside<const std::string&, const std::string&> KioskUnlock;                 // 47: directive id, created by
  std::function<Result<GuestOrderOutcome>(const Context&, const cloudsync::GuestOrder&)> GuestOrder;  // 48
  std::function<Result<bool>(const Context&, const std::string&)> CatalogItemInLiveBasket;  // 49
  std::function<bool(int64_t, std::optional<int64_t>)> CatalogTaxRateRefused;  // 50: no context
  std::function<void(const std::string&, const std::string&)> CatalogItemPhotoReplaced;  // 51: no context
  // The device record's further keys in the order they are set.
  std::function<nlohmann::ordered_json(const Context&)> DeviceExtra;            // 52
  // Takes a pending kick, waiting at most the limit or until the context ends.
  std::function<bool(const Context&, std::chrono::nanoseconds)> Kick;          // 53
  std::function<void()> BeforeTick;                                            // 54
  std::function<void(const Context&, bool completed, const std::optional<Error>&)> AfterTick;  // 55
  std::function<void()> ReportPostFailed;                                      // 56
  std::function<int64_t()> LinkVersion;                                        // 57
  std::function<void(const Context&)> ShopCurrency;                            // 58
  std::function<std::string()> NoticeLang;                                     // 59
  // Set by the agent for each tick.
  std::function<Result<std::string>(const Context&, const CatalogImageRef&)> fetchCatalogImage;  // 60
};

// Starts the sync loop as a task of wg; returns at once. The loop keeps its
// own copy of hooks and ends with ctx.
void Start(const Context& ctx, const config::Config& cfg, db::DB& db, tasks::Group& wg, Hooks hooks);

// (locked out, reason): locked out once the cloud refused the credential
// three times in a row ("token_retired", "device_revoked" or "unauthorized").
std::pair<bool, std::string> AuthChipStatus();
// Clears the refusals as a successful tick does; a wait already begun stays.
void ClearAuthLockout();
// The till holds a new credential: the refusals are cleared and a wait that
// followed them ends at the next kick.
void EndAuthLockout();

// The lower-case hex SHA-256 of a picture the till serves under
// "/public/assets/items/" or "/public/assets/categories/", hashed again only
// when the file's size or time changed; empty for any other path or an
// unreadable file. Safe from any thread.
std::string ServedImageSHA256(std::string_view web_path);

// "not registered": the till holds no cloud credentials.
extern const Error ErrNotRegistered;

}  // namespace cv::cloudsync
