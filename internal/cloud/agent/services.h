#pragma once
// What the cloud sync agent calls on the till (Services: interfaces grouped
// by concern, which the cloud directives implement and hand to Start once),
// and the records the directive decoders give them.
//
// Methods that change the database receive the directive's transaction (q)
// right after the context: every write goes through it, and the agent writes
// the directive's result row in the same transaction, so the effect and its
// record commit together or not at all. A write on the pool instead would
// wait for the write lock q holds. Methods whose effect lies outside the
// database (printing, the kiosk, plug-in installs, image downloads, channel
// orders with their own transaction) receive no transaction.
//
// Every method runs on the agent's task, one directive at a time.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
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
namespace cv::cloudlink {
class Client;
}
namespace cv::tilegrid {
class ButtonStore;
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
  std::optional<std::string> PINSealed;  // opened by the method with the directive key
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
using OptText = std::optional<std::string>;
using OptIDs = std::optional<std::vector<std::string>>;

// The catalogue directives: records, quick edits and pictures.
class CatalogueDirectives {
 public:
  virtual ~CatalogueDirectives() = default;
  // "save_item" and "set_net_quantity".
  virtual Text SaveItem(const Context& ctx, Q q, const ItemPatch& item) = 0;
  virtual Text SaveCategory(const Context& ctx, Q q, const catalog::CategorySave& category) = 0;
  // An empty move_to leaves the items without a category.
  virtual Text DeleteCategory(const Context& ctx, Q q, const std::string& id, const std::string& move_to) = 0;
  virtual Text SaveModifierGroup(const Context& ctx, Q q, const catalog::ModifierGroupSave& group) = 0;
  virtual Text DeleteModifierGroup(const Context& ctx, Q q, const std::string& id) = 0;
  virtual Text DeleteItem(const Context& ctx, Q q, const std::string& id) = 0;
  virtual Text SaveOptionSet(const Context& ctx, Q q, const catalog::OptionSetSave& set) = 0;
  virtual Text DeleteOptionSet(const Context& ctx, Q q, const std::string& id) = 0;
  virtual Text SaveItemVariant(const Context& ctx, Q q, const catalog::VariantSave& variant) = 0;
  virtual Text ApplyItemOptionSets(const Context& ctx, Q q, const ItemOptionSetsApply& apply) = 0;
  virtual Text SetCategoryOrder(const Context& ctx, Q q, const std::vector<std::string>& ids) = 0;
  virtual Text SetCategoryItemOrder(const Context& ctx, Q q, const std::string& category,
                                    const std::vector<std::string>& item_ids) = 0;
  virtual Text SetPrice(const Context& ctx, Q q, const std::string& item, int64_t price_minor) = 0;
  virtual Text RenameItem(const Context& ctx, Q q, const std::string& item, const std::string& name) = 0;
  virtual Text DeactivateItem(const Context& ctx, Q q, const std::string& item) = 0;
  virtual Text CreateItem(const Context& ctx, Q q, const std::string& name, int64_t price_minor,
                          const std::string& barcode) = 0;
  virtual Text AddBarcode(const Context& ctx, Q q, const std::string& item, const std::string& barcode) = 0;
  virtual Text UpdateItemDetails(const Context& ctx, Q q, const std::string& item, const OptText& sku,
                                 const OptText& description, const OptText& unit, const OptText& color,
                                 std::optional<bool> weighed, std::optional<bool> stock_untracked) = 0;
  virtual Text UpsertCategory(const Context& ctx, Q q, const std::string& id, const std::string& name,
                              const std::string& color) = 0;
  virtual Text UpdateCategory(const Context& ctx, Q q, const std::string& id, const OptText& name,
                              const OptText& color, const OptIDs& modifier_groups, const OptIDs& stations) = 0;
  virtual Text UpsertModifierGroup(const Context& ctx, Q q, const std::string& item, const std::string& name,
                                   bool required, int64_t min_select, int64_t max_select,
                                   const std::vector<ModifierGroupOption>& options) = 0;
  virtual Text SetQuickButtonLayout(const Context& ctx, Q q, const std::vector<std::string>& barcodes) = 0;
  // Downloads first (img.Fetch), so no transaction.
  virtual Text SetCatalogImage(const Context& ctx, const CatalogImage& img) = 0;
};

// What the pull of a cloud-mastered catalogue asks of the till.
class CatalogueGuards {
 public:
  virtual ~CatalogueGuards() = default;
  // Whether the item lies in a live basket of this process.
  virtual Result<bool> ItemInLiveBasket(const Context& ctx, const std::string& item) = 0;
  // Whether the shop's country refuses the rate pair.
  virtual bool TaxRateRefused(int64_t rate_bp, std::optional<int64_t> takeaway_bp) = 0;
  // Told after a commit that a pulled row replaced the item's picture.
  virtual void ItemPhotoReplaced(const std::string& item, const std::string& old_path) = 0;
};

// The stock directives: moves, receipts, counts and locations.
class StockDirectives {
 public:
  virtual ~StockDirectives() = default;
  virtual Text AdjustStock(const Context& ctx, Q q, const std::string& item, const std::string& variant,
                           const std::string& location, double qty_delta, const std::string& reason) = 0;
  virtual Text ReceiveStock(const Context& ctx, Q q, const ReceiveStockRequest& r) = 0;
  virtual Text CountStock(const Context& ctx, Q q, const CountStockRequest& r) = 0;
  virtual Text CreateStockLocation(const Context& ctx, Q q, const std::string& name) = 0;
  virtual Text RenameStockLocation(const Context& ctx, Q q, const std::string& id, const std::string& name) = 0;
  virtual Text SetStockLocationActive(const Context& ctx, Q q, const std::string& id, bool active) = 0;
  virtual Text SetRegisterLocation(const Context& ctx, Q q, const std::string& register_id,
                                   const std::string& location) = 0;
};

// The shop's and the till's settings, the till's name, the diagnostics
// session and the signing unit.
class SettingsDirectives {
 public:
  virtual ~SettingsDirectives() = default;
  virtual Text SetSetting(const Context& ctx, Q q, const std::string& key, const std::string& value) = 0;
  // expect: the value the cloud saw, if it sent one.
  virtual Text SetTillSetting(const Context& ctx, Q q, const std::string& key, const std::string& value,
                              const OptText& expect) = 0;
  // Asked before SetTillSetting's transaction opens, for a value whose
  // check asks the plug-ins (an ask inside it would wait on the bus's own
  // audit of the dispatch): a refusal, or Ok for the value to go on to
  // SetTillSetting, which checks the rest.
  virtual Status PrecheckTillSetting([[maybe_unused]] const Context& ctx, [[maybe_unused]] const std::string& key,
                                     [[maybe_unused]] const std::string& value) {
    return Ok();
  }
  virtual Text RenameTill(const Context& ctx, Q q, const std::string& name) = 0;
  virtual Text DiagnosticModeRevoke(const Context& ctx, Q q, const std::string& session) = 0;
  // A cloud call and the credential file, outside the directive's transaction.
  virtual Text FiscalTSEReady(const Context& ctx) = 0;
};

// Users and roles, and the customer import's sealed chunks.
class PeopleDirectives {
 public:
  virtual ~PeopleDirectives() = default;
  virtual Text SaveUser(const Context& ctx, Q q, const UserDirective& u) = 0;
  virtual Text SetUserPIN(const Context& ctx, Q q, const UserDirective& u) = 0;
  virtual Text DeactivateUser(const Context& ctx, Q q, const UserDirective& u) = 0;
  virtual Text SaveRole(const Context& ctx, Q q, const RoleDirective& r) = 0;
  virtual Text DeleteRole(const Context& ctx, Q q, const RoleDirective& r) = 0;
  virtual Result<ImportCustomersResult> ImportCustomers(const Context& ctx, Q q,
                                                        const ImportCustomersDirective& chunk) = 0;
};

// The till's devices: the kiosk and the printer.
class DeviceDirectives {
 public:
  virtual ~DeviceDirectives() = default;
  virtual Text KioskUnlock(const Context& ctx, const std::string& directive_id, const std::string& created_by) = 0;
  virtual Text PrintReport(const Context& ctx, const cloudsync::PrintReport& report) = 0;
};

// Plug-in installs and removals.
class PluginDirectives {
 public:
  virtual ~PluginDirectives() = default;
  virtual Text InstallPlugin(const Context& ctx, const std::string& listing_id) = 0;
  virtual Text RemovePlugin(const Context& ctx, const std::string& plugin_id) = 0;
};

// The sales channels' orders, each revision in its own transaction: from
// the "channel_order" directives and from the current order the cloud
// answers a staff action with.
class ChannelOrders {
 public:
  virtual ~ChannelOrders() = default;
  virtual Text ApplyChannelOrder(const Context& ctx, const ChannelOrderDirective& order) = 0;
};

// The self-order guests' orders ("guest_order").
class GuestOrders {
 public:
  virtual ~GuestOrders() = default;
  virtual Result<GuestOrderOutcome> PlaceGuestOrder(const Context& ctx, const cloudsync::GuestOrder& order) = 0;
};

// The till's side of each tick: what its check-in carries and what it
// hears of the tick.
class TickParty {
 public:
  virtual ~TickParty() = default;
  // The device record's further keys in the order they are set.
  virtual nlohmann::ordered_json DeviceExtra(const Context& ctx) = 0;
  // The language of the cloud notices the check-in asks for.
  virtual std::string NoticeLang() = 0;
  // Once the check-in was exchanged: the shop's currency followed.
  virtual void ShopCurrency(const Context& ctx) = 0;
  // The device report after the directives was not delivered.
  virtual void ReportPostFailed() = 0;
  virtual void AfterTick(const Context& ctx, bool completed, const std::optional<Error>& err) = 0;
};

// A request for a tick now (the sync-now button, a new credential).
class SyncWake {
 public:
  virtual ~SyncWake() = default;
  // Takes a pending kick, waiting at most the limit or until the context ends.
  virtual bool Wait(const Context& ctx, std::chrono::nanoseconds limit) = 0;
};

// What the agent calls on the till, made once at start and handed to Start.
// An absent interface means its directives are not supported on this till
// ("<kind> is not supported on this till"), or for the others that the
// agent does without: no pull guards, no further device keys, notices in
// the default language, a timed wait, no realtime link, no tile positions.
struct Services {
  std::shared_ptr<CatalogueDirectives> Catalogue;
  std::shared_ptr<CatalogueGuards> Guards;
  std::shared_ptr<StockDirectives> Stock;
  std::shared_ptr<SettingsDirectives> Settings;
  std::shared_ptr<PeopleDirectives> People;
  std::shared_ptr<DeviceDirectives> Devices;
  std::shared_ptr<PluginDirectives> Plugins;
  std::shared_ptr<ChannelOrders> Channels;
  std::shared_ptr<GuestOrders> Guests;
  std::shared_ptr<TickParty> Till;
  std::shared_ptr<SyncWake> Wake;
  // The realtime link hears of every tick and lends the check-in its link
  // version.
  std::shared_ptr<cloudlink::Client> Link;
  // The item tiles' grid positions for the catalogue snapshot.
  std::shared_ptr<const tilegrid::ButtonStore> Tiles;
};

// Starts the sync loop as a task of wg; returns at once. The loop keeps its
// own copy of services and ends with ctx.
void Start(const Context& ctx, const config::Config& cfg, db::DB& db, tasks::Group& wg, Services services);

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
