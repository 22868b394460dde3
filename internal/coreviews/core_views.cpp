/*
 * Keeps a fixed table of named views and runs one of them into a single JSON array. A caller finds
 * a view by name, has its ParseArgs check and complete the arguments, and passes both to
 * RunCoreView, which sets a time limit and a byte cap. Slotted views prepare a time window or the
 * business day's start and then ask the row source handed in with the call; the others query a
 * repository, the settings or the shop provider themselves. The table is built on first use and
 * not changed afterwards, so pointers into it stay valid.
 */
#include "internal/coreviews/core_views.h"

#include <mutex>

#include "internal/audit/audit_repo.h"
#include "internal/base/text.h"
#include "internal/clock/clock.h"
#include "internal/coreviews/core_views_internal.h"
#include "internal/db/db.h"
#include "internal/identity/auth_repo.h"
#include "internal/settings/agent_settings.h"
#include "internal/settings/settings_repo.h"

namespace cv::coreviews {

const Error ErrCoreViewOverCap("core view result over its byte cap");

namespace {

constexpr int kAuditSummaryRows = 100;

// After the name come the smallest and largest accepted values and the default: days runs from 1
// to 365 and is 14 when not given.
const CoreViewArg kDays{"days", 1, 365, 14};
const CoreViewArg kOffset{"offset", 0, 1000000, 0};

// What a slotted view prepares before it asks its source.
struct Prep {
  bool window = false;     // the "days" argument's window
  bool day_start = false;  // the business day's start and the current time
};

// A failed read is passed on and not taken for midnight; only a stored text that does not parse
// becomes 00:00.
Result<std::pair<int, int>> readBusinessDayStart(const Context& ctx, db::DB& db) {
  auto v = settings::SettingsRepo(db).Get(ctx, db, "reports.business_day_start");
  if (!v) return Fail(v.error());
  return ParseBusinessDayStart(v->value_or(""));
}

// The returned function lives in the registry long after this call, so it holds its own copies of
// name and prep. The source, by contrast, comes in with each run.
CoreViewRun slotted(std::string name, Prep prep) {
  return [name, prep](const Context& ctx, db::DB& db, const CoreViewSources& sources,
                      const CoreViewArgs& args) -> Result<CoreViewRows> {
    if (!sources.rows) return Fail(Errorf("{}: not available in this build", name));
    CoreViewQuery query{.Args = args};
    if (prep.day_start) {
      auto start = readBusinessDayStart(ctx, db);
      if (!start) return Fail(start.error());
      query.DayStartHour = start->first;
      query.DayStartMinute = start->second;
      query.Now = clock::Now();
    }
    if (prep.window) {
      // Falls back to the default window when the view is run with arguments that did not go
      // through ParseArgs.
      auto it = args.find("days");
      std::tie(query.WindowStart, query.WindowEnd) = lastDays(it == args.end() ? kDays.Default : it->second);
    }
    return sources.rows->Rows(ctx, db, name, query);
  };
}

// Wraps the one row in a vector so that it is encoded like the rows of the other views, and the
// result is an array of one object.
Result<CoreViewRows> runShopContext(std::string_view name, const Context& ctx, db::DB& db,
                                    const CoreViewSources& sources) {
  if (!sources.shop) return Fail(Errorf("{}: no shop context provider installed", name));
  auto row = sources.shop->ShopContext(ctx, db);
  if (!row) return Fail(row.error());
  return encodeRows(std::vector<ShopContextRow>{*row});
}

CoreView shopContextView(std::string name, std::string permission) {
  return {.Name = name,
          .Permission = std::move(permission),
          .DataClass = "shop",
          .Args = {},
          .Run = [name](const Context& ctx, db::DB& db, const CoreViewSources& sources, const CoreViewArgs&) {
            return runShopContext(name, ctx, db, sources);
          }};
}

// The transparent comparator lets find take a string_view without building a string.
// Initialisation of the static is thread-safe, so the first look-ups may come from several
// threads.
const std::map<std::string, CoreView, std::less<>>& registry() {
  static const std::map<std::string, CoreView, std::less<>> views = [] {
    // Each entry gives name, permission, data class, arguments and run function. The name passed
    // to slotted is the one the row source receives, so it must match the entry's own. The two
    // flags are window, then day_start: sales.receipts.v1 takes days_ago and not days, so it asks
    // for the day's start alone.
    std::vector<CoreView> list = {
        {"sales.by_day.v1", "view:sales", "sales", {kDays}, slotted("sales.by_day.v1", {true, true})},
        {"items.top.v1", "view:sales", "sales", {kDays, {"limit", 1, 50, 10}}, slotted("items.top.v1", {true, false})},
        {"payments.breakdown.v1", "view:sales", "sales", {kDays}, slotted("payments.breakdown.v1", {true, false})},
        {"stock.levels.v1", "view:inventory", "stock", {}, slotted("stock.levels.v1", {})},
        {"audit.summary.v1", "view:audit", "staff", {kDays},
         [](const Context& ctx, db::DB& db, const CoreViewSources&, const CoreViewArgs& args) -> Result<CoreViewRows> {
           // at() needs "days" to be present, which ParseArgs ensures by filling in the defaults.
           // Its limit of 365 also makes the cast to int lossless.
           auto rows = audit::AuditRepo().AuditActionSummary(ctx, db, static_cast<int>(args.at("days")),
                                                             kAuditSummaryRows);
           if (!rows) return Fail(rows.error());
           return encodeRows(*rows);
         }},
        {"catalog.items.v1", "view:inventory", "catalog", {kOffset, {"limit", 1, 500, 500}},
         slotted("catalog.items.v1", {})},
        {"catalog.photos.v1", "view:inventory", "catalog", {kOffset, {"limit", 1, 500, 500}},
         slotted("catalog.photos.v1", {})},
        {"catalog.gaps.v1", "view:inventory", "catalog", {{"missing", 1, 15, 15}, kOffset, {"limit", 1, 100, 50}},
         slotted("catalog.gaps.v1", {})},
        {"users.list.v1", "view:users", "staff", {},
         [](const Context& ctx, db::DB& db, const CoreViewSources&, const CoreViewArgs&) -> Result<CoreViewRows> {
           auto rows = identity::AuthRepo(db).ListUserViewRows(ctx, db);
           if (!rows) return Fail(rows.error());
           return encodeRows(*rows);
         }},
        {"sales.receipts.v1", "view:sales", "sales", {{"days_ago", 0, 31, 0}, kOffset, {"limit", 1, 100, 50}},
         slotted("sales.receipts.v1", {false, true})},
        shopContextView("shop.context.v1", "view:sales"),
        {"settings.describe.v1", "view:shop", "shop", {},
         [](const Context& ctx, db::DB& db, const CoreViewSources& sources,
            const CoreViewArgs&) -> Result<CoreViewRows> {
           const ShopFacts* shop = sources.shop.get();
           // Unlike the shop.context views, this one works without a shop provider: each setting
           // is then described by its bare key.
           auto rows = settings::runSettingsDescribe(ctx, db, [shop](std::string_view key) {
             return shop ? shop->SettingText(key) : std::string(key);
           });
           if (!rows) return Fail(rows.error());
           return encodeRows(*rows);
         }},
        shopContextView("shop.context.v2", "view:shop"),
    };
    std::map<std::string, CoreView, std::less<>> out;
    // The pair copies v.Name into its key before v is moved into the value. If two entries shared
    // a name, emplace would keep the first and drop the second.
    for (auto& v : list) out.emplace(v.Name, std::move(v));
    return out;
  }();
  return views;
}

}  // namespace

// Writes compact JSON with non-ASCII text left as it is. Invalid UTF-8 is replaced, where the
// default handler would throw.
std::string encodeJSON(const nlohmann::json& j) { return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace); }

// The JSON library finds this by argument-dependent look-up when it converts a row. The key names
// are the output format of both shop.context views.
void to_json(nlohmann::json& j, const ShopContextRow& row) {
  j = nlohmann::json{{"store_name", row.StoreName},
                     {"till_name", row.TillName},
                     {"currency_code", row.CurrencyCode},
                     {"currency_decimals", row.CurrencyDecimals},
                     {"locale", row.Locale}};
}

// Returns nullptr for an unknown name. The registry owns the view, so the caller must not free it.
const CoreView* LookupCoreView(std::string_view name) {
  auto it = registry().find(name);
  return it == registry().end() ? nullptr : &it->second;
}

// Names come out in the map's sorted order, not the order of the list above.
std::vector<std::string> CoreViewNames() {
  std::vector<std::string> out;
  for (const auto& [name, view] : registry()) out.push_back(name);
  return out;
}

Result<std::string> runCoreViewWithin(const Context& ctx, db::DB& db, const CoreViewSources& sources,
                                      const CoreView& view, const CoreViewArgs& args, size_t cap,
                                      std::chrono::steady_clock::duration limit) {
  auto [bounded, cancel] = WithTimeout(ctx, limit);
  // Calls cancel on every way out, errors included, so the timeout does not outlive the run.
  struct Release {
    CancelFunc& f;
    ~Release() { f(); }
  } release{cancel};
  if (!view.Run) return Fail(Errorf("{}: not available in this build", view.Name));
  auto rows = view.Run(bounded, db, sources, args);
  if (!rows) return Fail(rows.error());
  std::string out = "[";
  // A view that returns no row list gives "[]", the same as one with an empty list.
  if (*rows) {
    for (size_t i = 0; i < (*rows)->size(); ++i) {
      if (i) out += ',';
      out += (**rows)[i];
    }
  }
  out += ']';
  // The cap counts brackets and commas too: two rows of 7 bytes make 17, which passes a cap of 17
  // and fails 16. A result over it is refused whole, since a cut array would not be valid JSON.
  if (out.size() > cap) return Fail(ErrCoreViewOverCap);
  return out;
}

Result<std::string> RunCoreView(const Context& ctx, db::DB& db, const CoreViewSources& sources, const CoreView& view,
                                const CoreViewArgs& args, size_t cap) {
  return runCoreViewWithin(ctx, db, sources, view, args, cap, kCoreViewTimeLimit);
}

// Takes exactly two digits, a colon and two digits: "06:30" gives {6, 30}. "6:30" and "24:00" give
// {0, 0}, which a caller cannot tell from a real "00:00".
std::pair<int, int> ParseBusinessDayStart(std::string_view t) {
  if (t.size() != 5 || t[2] != ':' || !IsDigit(t[0]) || !IsDigit(t[1]) || !IsDigit(t[3]) || !IsDigit(t[4])) {
    return {0, 0};
  }
  int hour = (t[0] - '0') * 10 + (t[1] - '0');
  int minute = (t[3] - '0') * 10 + (t[4] - '0');
  if (hour > 23 || minute > 59) return {0, 0};
  return {hour, minute};
}

// The window is n times 24 hours back from one second past now, not calendar days. At 12:00:00
// with n = 1 it runs from 12:00:01 yesterday to 12:00:01 today.
std::pair<Time, Time> lastDays(int64_t n) {
  Time end = clock::Now() + std::chrono::seconds(1);
  return {end - std::chrono::hours(24) * n, end};
}

// Gives nullopt for a class without a row. The data classes used in the registry all have one, so
// a view with a new class needs a row here too.
std::optional<std::string_view> AIReadRolePermission(std::string_view data_class) {
  static constexpr std::pair<std::string_view, std::string_view> kTable[] = {
      {"shop", ""},        {"catalog", ""},           {"stock", ""},
      {"sales", "reports"}, {"staff", "user_management"}, {"till_health", "audit"},
  };
  for (const auto& [cls, perm] : kTable) {
    if (cls == data_class) return perm;
  }
  return std::nullopt;
}

}  // namespace cv::coreviews
