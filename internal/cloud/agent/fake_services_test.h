/*
 * Stands in for the till behind the agent's interfaces and keeps a text trace of what was asked of
 * it. Recording builds six fakes over one Calls object. A directive lands in a fake's override,
 * which turns the arguments into a line with the help of list and opt and passes it through
 * Recorder::note to Calls::note; the text held in answer goes back to the caller. Because the
 * Calls object is shared, lines from different families stand in the order the calls were made.
 * FakeTill keeps a list of its own, and the channel, guest and wake fakes hand each call to a
 * function given at construction.
 */
#pragma once
// The till's side of the agent as its tests stand it in: each interface of
// services.h as a fake that writes every call as one line of text ("SetPrice
// i1 12") to a shared record and answers its text ("ok" unless a test sets
// another). A test that needs a call to do more (write through the
// directive's transaction, throw, remember a name) derives from the fake and
// overrides that method; the one-method interfaces take the call itself.

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "internal/base/time.h"
#include "internal/catalog/category_save.h"
#include "internal/catalog/modifier_repo.h"
#include "internal/catalog/option_sets.h"
#include "internal/catalog/variant_save.h"
#include "internal/cloud/agent/services.h"

namespace cv::cloudsync::fakes {

// The last call and every call, and the answer the fakes give.
struct Calls {
  // Empty until the first call, afterwards equal to the last element of all.
  std::string last;
  std::vector<std::string> all;
  // Returned by copy, so a text set by a test stays in force for every later call until it is set
  // again.
  std::string answer = "ok";
  Text note(std::string line) {
    // The copy into all has to come before the move into last; the other way round all would
    // receive a moved-from string.
    all.push_back(line);
    last = std::move(line);
    return answer;
  }
};

// Absent and empty stay distinguishable: no value gives "-", an empty vector "[]", and a, b gives
// "[a,b]". Plain vectors can be passed too, since they convert to a filled optional.
inline std::string list(const std::optional<std::vector<std::string>>& v) {
  if (!v) return "-";
  std::string out = "[";
  // The parentheses are needed: without them the element would belong to the else branch alone,
  // and elements after the first would come out as bare commas.
  for (size_t i = 0; i < v->size(); ++i) out += (i ? "," : "") + (*v)[i];
  return out + "]";
}
// Writes an optional scalar so that absent ("-") differs from empty text (''). A bool goes through
// std::to_string and reads 1 or 0, whereas a plain bool given straight to fmt reads true or false,
// so both spellings occur in the recorded lines. A double would get six decimals, 1.5 becoming
// 1.500000.
template <class T>
std::string opt(const std::optional<T>& v) {
  if (!v) return "-";
  // The choice must be made at compile time, as std::to_string has no overload for std::string and
  // the branch not taken would fail to compile.
  if constexpr (std::is_same_v<T, std::string>) return "'" + *v + "'";
  else return std::to_string(*v);
}

// Mixed into the fakes as a protected base: a test's derived fake can still reach note and calls_,
// but code holding the fake cannot. The pointer must not be null, because note dereferences it
// unchecked. An override in a derived fake leaves no line unless it calls note or the base method
// itself.
class Recorder {
 public:
  explicit Recorder(std::shared_ptr<Calls> calls) : calls_(std::move(calls)) {}

 protected:
  Text note(std::string line) { return calls_->note(std::move(line)); }
  std::shared_ptr<Calls> calls_;
};

// The Context and Q arguments never appear in a line. Ids and names are mostly written bare, while
// some values that may be empty are put in quotes so that they remain visible.
class FakeCatalogue : public CatalogueDirectives, protected Recorder {
 public:
  using Recorder::Recorder;
  Text SaveItem(const Context&, Q, const ItemPatch& x) override {
    // Placeholders and arguments pair up by position, and several arguments are of like type, so a
    // swap would compile and merely put values under the wrong label. A price of 250 with no name
    // reads "name=- price=250".
    return note(fmt::format("SaveItem {} create={} name={} price={} type={} active={} weighed={} barcodes={} groups={} "
                            "net={}/{} clear={}",
                            x.ID, x.Create, opt(x.Name), opt(x.PriceMinor), opt(x.ItemType), opt(x.Active),
                            opt(x.IsWeighed), list(x.Barcodes), list(x.ModifierGroupIDs), opt(x.NetQuantityValue),
                            opt(x.NetQuantityUnit), x.ClearNetQuantity));
  }
  Text SaveCategory(const Context&, Q, const catalog::CategorySave& x) override {
    return note(fmt::format("SaveCategory {} name={} stations={}", x.ID, opt(x.Name), list(x.StationIDs)));
  }
  Text DeleteCategory(const Context&, Q, const std::string& id, const std::string& to) override {
    // The quotes show an empty target: deleting c1 without one reads "DeleteCategory c1 to=''".
    return note(fmt::format("DeleteCategory {} to='{}'", id, to));
  }
  Text SaveModifierGroup(const Context&, Q, const catalog::ModifierGroupSave& x) override {
    std::string opts;
    // Absent and empty options both leave the text after "options=" blank, so a line cannot tell
    // them apart. The vector returned by value_or is a temporary that the loop keeps alive until
    // it ends.
    for (const auto& m : x.Options.value_or(std::vector<catalog::ModifierOption>{})) {
      opts += fmt::format("{}:{}:{}:{};", m.ID, m.Name, m.PriceDeltaMinor, m.IsActive);
    }
    return note(fmt::format("SaveModifierGroup {} min={} max={} options={} attach={}", x.ID, opt(x.MinSelect),
                            opt(x.MaxSelect), opts, list(x.AttachItemIDs)));
  }
  Text DeleteModifierGroup(const Context&, Q, const std::string& id) override { return note("DeleteModifierGroup " + id); }
  Text DeleteItem(const Context&, Q, const std::string& id) override { return note("DeleteItem " + id); }
  Text SaveOptionSet(const Context&, Q, const catalog::OptionSetSave& x) override {
    // Starts as the mark for absent and is cleared once a vector is there: no vector gives
    // "values=-", an empty one "values=", and v1 with Red gives "values=v1=Red;".
    std::string values = "-";
    if (x.Values) {
      values.clear();
      for (const auto& v : *x.Values) values += v.ID + "=" + v.Value + ";";
    }
    return note(fmt::format("SaveOptionSet {} values={}", x.ID, values));
  }
  Text DeleteOptionSet(const Context&, Q, const std::string& id) override { return note("DeleteOptionSet " + id); }
  Text SaveItemVariant(const Context&, Q, const catalog::VariantSave& x) override {
    // Only the ID is recorded; a test interested in the other fields of the save has to override
    // this method.
    return note("SaveItemVariant " + x.ID);
  }
  Text ApplyItemOptionSets(const Context&, Q, const ItemOptionSetsApply& x) override {
    return note(fmt::format("ApplyItemOptionSets {} {} generate={}", x.ItemID, list(x.OptionSetIDs), x.Generate));
  }
  Text SetCategoryOrder(const Context&, Q, const std::vector<std::string>& ids) override {
    return note("SetCategoryOrder " + list(ids));
  }
  Text SetCategoryItemOrder(const Context&, Q, const std::string& category,
                            const std::vector<std::string>& ids) override {
    return note(fmt::format("SetCategoryItemOrder {} {}", category, list(ids)));
  }
  Text SetPrice(const Context&, Q, const std::string& id, int64_t p) override {
    return note(fmt::format("SetPrice {} {}", id, p));
  }
  Text RenameItem(const Context&, Q, const std::string& id, const std::string& name) override {
    return note(fmt::format("RenameItem {} {}", id, name));
  }
  Text DeactivateItem(const Context&, Q, const std::string& id) override { return note("DeactivateItem " + id); }
  Text CreateItem(const Context&, Q, const std::string& name, int64_t price, const std::string& barcode) override {
    // Tea at 250 without a barcode reads "CreateItem Tea 250 ''".
    return note(fmt::format("CreateItem {} {} '{}'", name, price, barcode));
  }
  Text AddBarcode(const Context&, Q, const std::string& id, const std::string& code) override {
    return note(fmt::format("AddBarcode {} {}", id, code));
  }
  Text UpdateItemDetails(const Context&, Q, const std::string& id, const OptText& sku, const OptText& description,
                         const OptText& unit, const OptText& color, std::optional<bool> weighed,
                         std::optional<bool> untracked) override {
    return note(fmt::format("UpdateItemDetails {} sku={} description={} unit={} color={} weighed={} untracked={}", id,
                            opt(sku), opt(description), opt(unit), opt(color), opt(weighed), opt(untracked)));
  }
  Text UpsertCategory(const Context&, Q, const std::string& id, const std::string& name,
                      const std::string& color) override {
    return note(fmt::format("UpsertCategory '{}' {} '{}'", id, name, color));
  }
  // The last list of ids is left unnamed and does not show in the line, so a test that depends on
  // it must override the method.
  Text UpdateCategory(const Context&, Q, const std::string& id, const OptText& name, const OptText& color,
                      const OptIDs& groups, const OptIDs&) override {
    return note(fmt::format("UpdateCategory {} name={} color={} groups={}", id, opt(name), opt(color), list(groups)));
  }
  Text UpsertModifierGroup(const Context&, Q, const std::string& item, const std::string& name, bool required,
                           int64_t lo, int64_t hi, const std::vector<ModifierGroupOption>& opts) override {
    // Each option ends in a semicolon, including the last. Item i1, group Size, required, 0 to 1,
    // with Large at 150 gives "UpsertModifierGroup 'i1' Size true 0-1 Large:150;".
    std::string s;
    for (const auto& m : opts) s += fmt::format("{}:{};", m.Name, m.PriceDeltaMinor);
    return note(fmt::format("UpsertModifierGroup '{}' {} {} {}-{} {}", item, name, required, lo, hi, s));
  }
  Text SetQuickButtonLayout(const Context&, Q, const std::vector<std::string>& codes) override {
    return note("SetQuickButtonLayout " + list(codes));
  }
  // Takes no Q, unlike the other methods of this class. The line holds just the entity, the ID and
  // the clear flag.
  Text SetCatalogImage(const Context&, const CatalogImage& img) override {
    return note(fmt::format("SetCatalogImage {} {} clear={}", img.Entity, img.ID, img.Clear));
  }
};

class FakeStock : public StockDirectives, protected Recorder {
 public:
  using Recorder::Recorder;
  Text AdjustStock(const Context&, Q, const std::string& item, const std::string& variant, const std::string& location,
                   double qty, const std::string& reason) override {
    // The quantity goes straight to fmt, so 1.5 reads "1.5" and not "1.500000" as opt would write
    // it. Nothing is quoted: an empty variant leaves two spaces in a row, as in "AdjustStock i1
    // main 1.5 spoiled".
    return note(fmt::format("AdjustStock {} {} {} {} {}", item, variant, location, qty, reason));
  }
  Text ReceiveStock(const Context&, Q, const ReceiveStockRequest& r) override {
    return note(fmt::format("ReceiveStock {} {} cost={}", r.ItemID, r.Quantity, r.CostPrice));
  }
  Text CountStock(const Context&, Q, const CountStockRequest& r) override {
    // The time is written as UTC text, which keeps the expected line independent of the time zone
    // of the machine running the test.
    return note(fmt::format("CountStock {} {} {}", r.ItemID, r.Target, FormatRFC3339UTC(r.CountedAt)));
  }
  Text CreateStockLocation(const Context&, Q, const std::string& name) override {
    return note("CreateStockLocation " + name);
  }
  Text RenameStockLocation(const Context&, Q, const std::string& id, const std::string& name) override {
    return note(fmt::format("RenameStockLocation {} {}", id, name));
  }
  Text SetStockLocationActive(const Context&, Q, const std::string& id, bool active) override {
    return note(fmt::format("SetStockLocationActive {} {}", id, active));
  }
  Text SetRegisterLocation(const Context&, Q, const std::string& r, const std::string& l) override {
    return note(fmt::format("SetRegisterLocation {} '{}'", r, l));
  }
};

class FakeSettings : public SettingsDirectives, protected Recorder {
 public:
  using Recorder::Recorder;
  Text SetSetting(const Context&, Q, const std::string& k, const std::string& v) override {
    return note(fmt::format("SetSetting {}={}", k, v));
  }
  Text SetTillSetting(const Context&, Q, const std::string& k, const std::string& v, const OptText& expect) override {
    // "expect=-" means no expected value was given, "expect=''" that an empty one was.
    return note(fmt::format("SetTillSetting {}={} expect={}", k, v, opt(expect)));
  }
  Text RenameTill(const Context&, Q, const std::string& name) override { return note("RenameTill " + name); }
  Text DiagnosticModeRevoke(const Context&, Q, const std::string& session) override {
    return note("DiagnosticModeRevoke " + session);
  }
  Text FiscalTSEReady(const Context&) override { return note("FiscalTSEReady"); }
};

class FakePeople : public PeopleDirectives, protected Recorder {
 public:
  using Recorder::Recorder;
  Text SaveUser(const Context&, Q, const UserDirective& u) override {
    return note(fmt::format("SaveUser {} username={} active={} pin={}", u.UserID, opt(u.Username), opt(u.Active),
                            opt(u.PINSealed)));
  }
  Text SetUserPIN(const Context&, Q, const UserDirective& u) override {
    // The sealed PIN is written just as it arrived, in quotes, or as "-" when absent.
    return note(fmt::format("SetUserPIN {} {}", u.UserID, opt(u.PINSealed)));
  }
  Text DeactivateUser(const Context&, Q, const UserDirective& u) override {
    return note(fmt::format("DeactivateUser {} pin={}", u.UserID, opt(u.PINSealed)));
  }
  Text SaveRole(const Context&, Q, const RoleDirective& r) override {
    // The label is a plain string quoted by the format itself, so an empty one reads label=''.
    // Absent grants read "-" and an empty list "[]".
    return note(fmt::format("SaveRole {} label='{}' grants={}", r.Role, r.Label, list(r.Grants)));
  }
  Text DeleteRole(const Context&, Q, const RoleDirective& r) override { return note("DeleteRole " + r.Role); }
  // The message is answered with its spaces, which the agent trims.
  Result<ImportCustomersResult> ImportCustomers(const Context&, Q, const ImportCustomersDirective& d) override {
    auto r = note(fmt::format("ImportCustomers {} {}", d.JobID, d.ChunkIndex));
    if (!r) return Fail(r.error());
    // The answer set in Calls does not reach the caller here: message and JSON text are fixed,
    // whatever the directive held. A test that needs other counts overrides the method.
    return ImportCustomersResult{" 3 rows ", R"({"counts":{"created":3}})"};
  }
};

class FakeDevices : public DeviceDirectives, protected Recorder {
 public:
  using Recorder::Recorder;
  Text KioskUnlock(const Context&, const std::string& id, const std::string& by) override {
    return note(fmt::format("KioskUnlock {} {}", id, by));
  }
  // The type needs its namespace because inside this class the bare name PrintReport means the
  // method. The line gives sizes instead of contents, for example "PrintReport kpis=2 rows=10
  // truncated=3".
  Text PrintReport(const Context&, const cloudsync::PrintReport& r) override {
    return note(fmt::format("PrintReport kpis={} rows={} truncated={}", r.KPIs.size(), r.Rows.size(), r.TruncatedCount));
  }
};

class FakePlugins : public PluginDirectives, protected Recorder {
 public:
  using Recorder::Recorder;
  Text InstallPlugin(const Context&, const std::string& id) override { return note("InstallPlugin " + id); }
  Text RemovePlugin(const Context&, const std::string& id) override { return note("RemovePlugin " + id); }
};

// The check-in's further device keys and notice language as set; what the
// till hears of each tick, in order.
class FakeTill : public TickParty {
 public:
  // Starts as an empty object, since a default-constructed JSON value would be null. The ordered
  // kind keeps keys in the order a test inserts them.
  nlohmann::ordered_json extra = nlohmann::ordered_json::object();
  std::string lang;
  // Separate from Calls, so these entries have no recorded order relative to the directive lines.
  std::vector<std::string> heard;
  nlohmann::ordered_json DeviceExtra(const Context&) override { return extra; }
  std::string NoticeLang() override { return lang; }
  void ShopCurrency(const Context&) override { heard.push_back("currency"); }
  void ReportPostFailed() override { heard.push_back("report post failed"); }
  void AfterTick(const Context&, bool completed, const std::optional<Error>& err) override {
    // An error takes precedence over completed: with completed true and an error "x" the entry is
    // "after: x". The flag decides only when there is no error.
    heard.push_back(err ? "after: " + err->message() : completed ? "after: ok" : "after: not completed");
  }
};

// The one-method interfaces over the call a test gives.
class FakeChannels : public ChannelOrders {
 public:
  using Fn = std::function<Text(const ChannelOrderDirective&)>;
  // The function must not be empty, or the first call throws std::bad_function_call. Nothing is
  // written to a Calls record unless the function does so itself.
  explicit FakeChannels(Fn fn) : fn_(std::move(fn)) {}
  Text ApplyChannelOrder(const Context&, const ChannelOrderDirective& o) override { return fn_(o); }

 private:
  Fn fn_;
};
class FakeGuests : public GuestOrders {
 public:
  using Fn = std::function<Result<GuestOrderOutcome>(const GuestOrder&)>;
  // The function supplies the whole Result, so a test can return an outcome or an error.
  explicit FakeGuests(Fn fn) : fn_(std::move(fn)) {}
  Result<GuestOrderOutcome> PlaceGuestOrder(const Context&, const GuestOrder& o) override { return fn_(o); }

 private:
  Fn fn_;
};
class FakeWake : public SyncWake {
 public:
  using Fn = std::function<bool(std::chrono::nanoseconds)>;
  explicit FakeWake(Fn fn) : fn_(std::move(fn)) {}
  // Does not sleep by itself: the limit is merely handed on, and the function decides whether to
  // block and what to return. A test can thus collect the requested waits without spending the
  // time.
  bool Wait(const Context&, std::chrono::nanoseconds limit) override { return fn_(limit); }

 private:
  Fn fn_;
};

// Every directive family recording into calls; no channel or guest orders,
// no wake, link or tiles.
inline Services Recording(const std::shared_ptr<Calls>& calls) {
  // All six fakes hold the same pointer, so calls->all is one sequence across the families, and a
  // derived fake built over the same calls joins it. Designated initialisers must follow the order
  // in which Services declares its members.
  return {.Catalogue = std::make_shared<FakeCatalogue>(calls),
          .Stock = std::make_shared<FakeStock>(calls),
          .Settings = std::make_shared<FakeSettings>(calls),
          .People = std::make_shared<FakePeople>(calls),
          .Devices = std::make_shared<FakeDevices>(calls),
          .Plugins = std::make_shared<FakePlugins>(calls)};
}

}  // namespace cv::cloudsync::fakes
