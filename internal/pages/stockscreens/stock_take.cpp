/*
 * Serves the stock-take sheet and applies the counts typed into it. Both paths start at
 * stockTakeGate. sheetAnswer renders rows and, for a whole sheet, hands out a start time and a
 * ledger mark; the client sends these back with its lines. apply decodes that request, checks the
 * start, the note and then each line against rows read afresh, and writes to the ledger only when
 * no line was refused. After the write it publishes the stock changes, nudges the link and answers
 * with a delta per line.
 */
#include "internal/pages/stockscreens/stock_take.h"

#include <charconv>
#include <cmath>
#include <map>
#include <set>

#include <nlohmann/json.hpp>

#include "catimport/catalogrules/catalogrules.h"
#include "internal/auth/router.h"
#include "internal/base/text.h"
#include "internal/base/time.h"
#include "internal/clock/clock.h"
#include "internal/l10n/request_locale.h"
#include "internal/l10n/translate.h"
#include "internal/logging/logger.h"
#include "internal/pages/authz.h"
#include "internal/pages/deps.h"
#include "internal/pages/errors.h"
#include "internal/pages/list_page.h"
#include "internal/pages/stockscreens/inventory_page.h"
#include "internal/pages/page_response.h"
#include "internal/pages/partial_render.h"
#include "internal/pages/route_bind.h"
#include "internal/pages/checkout/sale_events.h"
#include "internal/pages/stockscreens/stock_quantity.h"
#include "internal/sales/quantities.h"
#include "internal/stock/locations_repo.h"
#include "internal/stock/stock_counts.h"
#include "internal/stock/stock_repo.h"
#include "platform/http/http.h"
#include "platform/template/template.h"

namespace cv::pages::stockscreens {

namespace {

constexpr std::string_view kStockTakePermission = "stock_management";
constexpr int64_t kStockTakeBodyLimit = 262144;
constexpr size_t kMaxNoteRunes = 200;
constexpr double kMaxTarget = 1000000;
// Measured back from the moment the count is sent: a start exactly 48 hours old still passes, one
// a second older is refused.
constexpr auto kMaxAge = std::chrono::hours(48);
constexpr std::string_view kSaveFailedKey = "inventory.stocktake.error.save_failed";
const std::string kSheetFile = "ui/partials/stock_take_table.html";

// The active location of that id; nothing when none (or on a failed read,
// which is logged).
std::optional<stock::StockLocation> activeLocation(const Context& ctx, const Deps& deps, std::string_view id) {
  auto all = stock::LocationsRepo().ListActiveStockLocations(ctx, *deps.Db);
  if (!all) {
    logging::L().Errorf("[inventory] stocktake locations: {}", all.error());
    return std::nullopt;
  }
  for (const auto& l : *all) {
    if (l.ID == id) return l;
  }
  return std::nullopt;
}

// The prefixes keep the two kinds of id apart: item 7 is "i:7" and variant 7 is "v:7". lineCode
// and apply build the same strings from a request line, so a change of form has to be made in all
// three places.
std::string rowKey(const stock::StockTakeRow& row) {
  return row.VariantID.empty() ? "i:" + row.ItemID : "v:" + row.VariantID;
}

// A page of the sheet's rows for the search and category: a page of tracked
// items (as the stock table pages them), each with its rows at the location.
Result<tmpl::Map> sheetRows(const Context& ctx, const Deps& deps, const std::string& location_id,
                            const ListAsk& ask, const std::string& category) {
  auto page = stock::StockRepo().ListTrackedItemsPage(ctx, *deps.Db,
                                                     {.Search = ask.Search,
                                                      .CategoryIDs = categorySubtree(ctx, deps, category),
                                                      .Offset = ask.Offset,
                                                      .Limit = kStockPageItems});
  if (!page) return Fail(page.error());
  std::vector<std::string> ids;
  for (const auto& it : page->Items) ids.push_back(it.ID);
  auto rows = stock::StockCountRepo().StockTakeRowsOf(ctx, *deps.Db, location_id, ids);
  if (!rows) return Fail(rows.error());
  tmpl::List list;
  for (const auto& row : *rows) {
    std::string name = row.VariantID.empty() ? row.Name : row.Name + " — " + row.VariantName;
    // This key is for the template and is not the one rowKey builds; the lines sent back are
    // matched by their separate item and variant ids.
    list.push_back(tmpl::Map{{"Key", tmpl::Value(row.ItemID + "|" + row.VariantID)},
                             {"ItemID", tmpl::Value(row.ItemID)},
                             {"VariantID", tmpl::Value(row.VariantID)},
                             {"Name", tmpl::Value(std::move(name))},
                             {"SKU", tmpl::Value(row.SKU)},
                             {"CategoryID", tmpl::Value(row.CategoryID)},
                             {"Quantity", tmpl::Value(row.Quantity)},
                             {"IsWeighed", tmpl::Value(row.IsWeighed)}});
  }
  return tmpl::Map{{"LocationID", tmpl::Value(location_id)},
                   {"Rows", tmpl::Value(std::move(list))},
                   {"HasMore", tmpl::Value(page->HasMore)},
                   {"NextOffset", tmpl::Value(ask.Offset + static_cast<int64_t>(page->Items.size()))},
                   {"Query", tmpl::Value(ask.Search)},
                   {"Category", tmpl::Value(category)},
                   {"Searched", tmpl::Value(!ask.Search.empty() || !category.empty())}};
}

// The sheet of one location. Whole ("GET /ui/inventory/stock-take"): its
// first page of rows for the screen's search and category, with where
// counting starts. A part ("GET /ui/inventory/stock-take/rows"): the sheet's
// table for another search or category, the sheet itself (its start and the
// counts typed) staying, or with "offset" the rows after those it holds.
void sheetAnswer(http::ResponseWriter& w, http::Request& r, const Deps& deps, bool whole) {
  std::string actor;
  // The gate has already written the answer when it returns false, so nothing more may be written
  // here.
  if (!stockTakeGate(deps, w, r, actor)) return;
  const Context& ctx = r.context();
  auto location = activeLocation(ctx, deps, r.query().Get("location_id"));
  if (!location) return LocalizedError(w, r, 400, "inventory.stocktake.error.location_invalid");
  auto ask = ReadListAsk(w, r);
  if (!ask) return;
  // A whole sheet starts at its first page: only the search is kept from the query, and the other
  // fields go back to their defaults.
  if (whole) *ask = ListAsk{.Search = ask->Search};
  // Where the ledger stands as counting starts: the count keeps what moves
  // after it, even within the start's own second.
  Result<int64_t> mark = int64_t{0};
  // Only the whole sheet takes a mark. A later part must not move the start of a count already
  // under way, so there the zero stays and is not put in the data.
  if (whole) mark = stock::StockCountRepo().LedgerMark(ctx, *deps.Db);
  if (!mark) return LogAndLocalizedError(w, r, 500, kSaveFailedKey, "inventory stocktake mark", mark.error());
  auto data = sheetRows(ctx, deps, location->ID, *ask, std::string(TrimSpace(r.query().Get("category"))));
  if (!data) {
    logging::L().Errorf("[inventory] stocktake rows: {}", data.error());
    return LocalizedError(w, r, 500, kSaveFailedKey);
  }
  if (whole) {
    // Cut to whole seconds, and downwards, so the start cannot lie after the moment it was taken:
    // 10:00:05.7 goes out as 10:00:05. Rounding up could make a quickly sent count look like one
    // from the future. The ledger mark covers what the cut loses.
    const Time now = std::chrono::floor<std::chrono::seconds>(clock::Now());
    data->merge(tmpl::Map{{"LocationName", tmpl::Value(location->Name)},
                          {"StartedAt", tmpl::Value(FormatRFC3339Local(now))},
                          {"StartedAfter", tmpl::Value(*mark)},
                          {"MaxLines", tmpl::Value(static_cast<int64_t>(kStockTakeMaxLines))}});
  }
  // The whole sheet wins over the paging flag; otherwise a later page yields bare rows to append,
  // and a first page yields the table that replaces the one on screen.
  const std::string_view part = whole ? "stock_take_table" : ask->Later ? "stock_take_rows" : "stock_take_sheet";
  auto html = renderPartialText(w, r, kSheetFile, part, tmpl::Value(std::move(*data)));
  if (!html) return LogAndLocalizedError(w, r, 500, kSaveFailedKey, "inventory", html.error());
  // A stored copy would bring back old quantities and, for a whole sheet, an old start and mark.
  w.header().Set("Cache-Control", "no-store");
  writeHTML(w, 200, *html);
}

// One counted line of the request. An item line has an empty variant_id; a variant line may leave
// item_id empty, but if it names an item, lineCode requires it to be the variant's own.
struct lineIn {
  std::string item_id, variant_id;
  double target = 0;
};

// The target as the line carries it: a plain number or the text of one;
// anything else is NaN, refused as "target_invalid" with the line's index.
double targetOf(const nlohmann::json& line) {
  auto it = line.find("target");
  if (it != line.end()) {
    // A number that parseStockJSON turned into NaN still counts as a number and passes through
    // here as NaN. So 2.5 and "2,5" both give 2.5, while 1e2, "1e2", true and a missing target all
    // end as NaN.
    if (it->is_number()) return it->get<double>();
    if (it->is_string()) {
      if (auto v = parsePlainDecimal(it->get<std::string>())) return *v;
    }
  }
  return std::nan("");
}

// The request after decoding but before any rule of the count is applied. started_after is empty
// both when the sheet sent no mark and when the mark could not be read; the flag tells the two
// apart, since only the second is refused.
struct requestIn {
  std::string location_id, started_at, note;
  std::optional<int64_t> started_after;  // the sheet's ledger mark, where it sent one
  bool started_after_unreadable = false;
  std::vector<lineIn> lines;
};

// The sheet's ledger mark: a whole number from 0, as a number or its digits.
std::optional<int64_t> ledgerMarkOf(const nlohmann::json& v) {
  // The parser stores non-negative whole numbers as unsigned, and is_number_integer is true for
  // those too, so this test comes first. 9223372036854775808, one past the int64_t maximum, is
  // refused here instead of wrapping to a negative mark.
  if (v.is_number_unsigned()) {
    auto n = v.get<uint64_t>();
    if (n <= static_cast<uint64_t>(INT64_MAX)) return static_cast<int64_t>(n);
    return std::nullopt;
  }
  // Signed values reach this branch, so -1 is refused here. A number with a fraction part, even
  // 5.0, matches neither branch and is not a string, so it is refused below.
  if (v.is_number_integer()) {
    auto n = v.get<int64_t>();
    if (n >= 0) return n;
    return std::nullopt;
  }
  if (!v.is_string()) return std::nullopt;
  return ParseDigits(v.get_ref<const std::string&>());
}

// Returns nothing only for a body of the wrong shape, which apply answers as invalid JSON for the
// request as a whole. A bad target or ledger mark is kept in the result instead, so that apply can
// refuse it with its own code.
std::optional<requestIn> decodeRequest(std::string_view body) {
  auto doc = parseStockJSON(body);
  if (!doc || !doc->is_object()) return std::nullopt;
  requestIn out;
  if (!jsonTextField(*doc, "location_id", out.location_id) || !jsonTextField(*doc, "started_at", out.started_at) ||
      !jsonTextField(*doc, "note", out.note)) {
    return std::nullopt;
  }
  if (auto mark = doc->find("started_after"); mark != doc->end() && !mark->is_null()) {
    out.started_after = ledgerMarkOf(*mark);
    out.started_after_unreadable = !out.started_after;
  }
  auto lines = doc->find("lines");
  // Absent or null lines decode as an empty list, which apply reports as "no_lines" and not as
  // invalid JSON.
  if (lines == doc->end() || lines->is_null()) return out;
  if (!lines->is_array()) return std::nullopt;
  for (const auto& l : *lines) {
    if (!l.is_object()) return std::nullopt;
    lineIn in;
    if (!jsonTextField(l, "item_id", in.item_id) || !jsonTextField(l, "variant_id", in.variant_id)) return std::nullopt;
    in.target = targetOf(l);
    out.lines.push_back(std::move(in));
  }
  return out;
}

// The first rule the line breaks, or empty.
std::string lineCode(const lineIn& l, const std::map<std::string, const stock::StockTakeRow*>& sheet,
                     std::set<std::string>& seen) {
  // Must match rowKey, or no line would find its row.
  const std::string key = l.variant_id.empty() ? "i:" + l.item_id : "v:" + l.variant_id;
  auto row = sheet.find(key);
  const bool countable = row != sheet.end() && (l.variant_id.empty() || l.item_id.empty() ||
                                                row->second->ItemID == l.item_id);
  // The key is recorded before any rule is tested, so a refused line still counts as the first
  // one. With targets -1 and 5 for the same item, the first line gives "target_invalid" and the
  // second "duplicate".
  const bool repeated = !seen.insert(key).second;
  if (!countable) return "not_countable";
  if (repeated) return "duplicate";
  // The test for a finite value has to come before the limits: NaN compares false with everything
  // and would slip past both the negative and the maximum check.
  if (!std::isfinite(l.target) || l.target < 0) return "target_invalid";
  if (l.target > kMaxTarget) return "target_too_large";
  if (!sales::ExactQtyThousandths(l.target)) return "too_many_decimals";
  // Only weighed rows take fractions: 2.5 is refused for a row that is not weighed, 2.0 passes.
  if (!row->second->IsWeighed && l.target != std::floor(l.target)) return "whole_number_required";
  return {};
}

// Checks run from the request as a whole down to its lines, and each failure answers and returns.
// Nothing is written before ApplyStockCounts, so a refusal at any earlier step leaves the stock as
// it was.
void apply(http::ResponseWriter& w, http::Request& r, const Deps& deps, const SaleServices& sale) {
  std::string actor;
  if (!stockTakeGate(deps, w, r, actor)) return;
  const Context& ctx = r.context();
  auto invalidJSON = [&] { writeJSON(w, 400, nlohmann::json{{"data", nullptr}, {"error", "invalid JSON"}}); };
  // Searched for within the header, so "application/json; charset=utf-8" is accepted as well.
  if (r.header().Get("Content-Type").find("application/json") == std::string_view::npos) return invalidJSON();
  r.LimitBody(kStockTakeBodyLimit);
  auto body = http::ReadAll(r.body(), kStockTakeBodyLimit);
  if (!body) return invalidJSON();
  auto req = decodeRequest(*body);
  if (!req) return invalidJSON();

  auto location = activeLocation(ctx, deps, req->location_id);
  if (!location) return stockTakeError(w, r, 400, "location_invalid", "inventory.stocktake.error.location_invalid");
  if (req->lines.empty()) return stockTakeError(w, r, 400, "no_lines", "inventory.stocktake.none_counted");
  // Bounds the work before the rows are read and the lines checked one by one.
  if (req->lines.size() > kStockTakeMaxLines) {
    return stockTakeError(w, r, 400, "too_many_lines", "inventory.stocktake.too_many");
  }
  const Time now = clock::Now();
  // Why a start is refused, in the words that help: a start past what the
  // till's times hold (year 2263) or after now is a clock that is wrong, not
  // a count that is too old.
  auto started = ParseRFC3339(req->started_at);
  if (!started) {
    std::string_view text = TrimSpace(req->started_at);
    int year = 0;
    // The leading digits decide which message is shown: "2300-01-01T00:00:00Z" gives 2300 followed
    // by a dash and is called future, while "2024-13-40" and "12/05/2024" are called unreadable.
    // from_chars skips no white space, hence the trimmed text.
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), year);
    const bool future = ec == std::errc() && end != text.data() + text.size() && *end == '-' && year >= 2262;
    return stockTakeError(w, r, 400, "started_at_invalid",
                          future ? "inventory.stocktake.error.started_at_future"
                                 : "inventory.stocktake.error.started_at_unreadable");
  }
  // A start equal to now passes. The two time limits share one error code and differ in the
  // message alone.
  if (started->time > now) {
    return stockTakeError(w, r, 400, "started_at_invalid", "inventory.stocktake.error.started_at_future");
  }
  if (started->time < now - kMaxAge) {
    return stockTakeError(w, r, 400, "started_at_invalid", "inventory.stocktake.error.started_at_invalid");
  }
  if (req->started_after_unreadable) {
    return stockTakeError(w, r, 400, "started_at_invalid", "inventory.stocktake.error.started_at_unreadable");
  }
  // The checked value is what goes on from here, not req->note. Its length is counted in runes, so
  // 200 two-byte letters fit although they take 400 bytes.
  auto note = catalogrules::CheckSingleLineName(req->note);
  if (!note || RuneCount(*note) > kMaxNoteRunes) {
    return stockTakeError(w, r, 400, "note_invalid", "inventory.stocktake.error.note_invalid");
  }

  stock::StockCountRepo counts;
  // The rows the lines name, not the whole sheet.
  std::vector<std::string> line_items, line_variants;
  for (const auto& l : req->lines) {
    if (!l.item_id.empty()) line_items.push_back(l.item_id);
    if (!l.variant_id.empty()) line_variants.push_back(l.variant_id);
  }
  auto rows = counts.StockTakeRowsOf(ctx, *deps.Db, location->ID, line_items, line_variants);
  if (!rows) {
    logging::L().Errorf("[inventory] stocktake rows: {}", rows.error());
    return LocalizedError(w, r, 500, kSaveFailedKey);
  }
  // The map points into rows, which must stay alive and unchanged until the loop over the lines is
  // done.
  std::map<std::string, const stock::StockTakeRow*> by_key;
  for (const auto& row : *rows) by_key.emplace(rowKey(row), &row);

  // Faulty lines are collected instead of stopping at the first, so one answer can mark them all
  // on the sheet. inputs and item_ids grow together, one entry each per accepted line.
  std::vector<stockTakeLineErr> errors;
  std::vector<stock::StockCountInput> inputs;
  std::vector<std::string> item_ids;  // the item of each input, for the plug-ins' event
  std::set<std::string> seen;
  const std::string reason = note->empty() ? "stock take" : *note;
  for (size_t i = 0; i < req->lines.size(); ++i) {
    const lineIn& l = req->lines[i];
    if (auto code = lineCode(l, by_key, seen); !code.empty()) {
      errors.push_back({i, std::move(code)});
      continue;
    }
    // Cannot throw: lineCode returned empty, so the key was found in this same map.
    const auto* row = by_key.at(l.variant_id.empty() ? "i:" + l.item_id : "v:" + l.variant_id);
    // Taken from the row, as a variant line may come without its item id.
    item_ids.push_back(row->ItemID);
    // A variant line names only its variant: the ledger keys it so.
    inputs.push_back({.ItemID = l.variant_id.empty() ? l.item_id : std::string(),
                      .VariantID = l.variant_id,
                      .LocationID = location->ID,
                      .Target = l.target,
                      .CountedAt = started->time,
                      .StartedAfter = req->started_after,
                      .Reason = reason,
                      .ActorID = actor});
  }
  // Any refused line stops the whole count. Past this point no line was skipped, so position i
  // means the same line in the request, inputs and item_ids; the reply's index relies on that.
  if (!errors.empty()) {
    return stockTakeError(w, r, 400, "invalid_lines", "inventory.stocktake.error.invalid_lines", errors);
  }

  // All lines go down in one call, and the loop below pairs results with inputs by position, so
  // the results must keep the order of the inputs.
  auto results = counts.ApplyStockCounts(ctx, *deps.Db, inputs);
  if (!results) return LogAndLocalizedError(w, r, 500, kSaveFailedKey, "inventory stocktake apply", results.error());
  nlohmann::json lines = nlohmann::json::array();
  int64_t changed = 0;
  for (size_t i = 0; i < results->size(); ++i) {
    const auto& res = (*results)[i];
    lines.push_back({{"index", i}, {"delta", res.Delta}});
    // A count that matched the ledger is reported but raises no event. Deltas of 0, -2 and 3 give
    // counted 3, changed 2, unchanged 1 and two events.
    if (res.Delta == 0) continue;
    ++changed;
    // Runs after the counts are applied, and under the background context instead of the
    // request's, so the event is not tied to the request that caused it.
    checkout::publishStockAdjusted(Context::Background(), sale,
                         {.ItemID = item_ids[i],
                          .VariantID = inputs[i].VariantID,
                          .DeltaQty = res.Delta,
                          .Reason = "count",
                          .Location = location->ID,
                          .AdjustedAt = clock::Now()});
  }
  // One nudge for the whole request, however many lines changed, and none when nothing did.
  if (changed > 0) {
    static const std::vector<std::string> kChanged{"stock"};
    deps.NudgeLink(kChanged);
  }
  const int64_t counted = static_cast<int64_t>(results->size());
  // htmx raises this header's value as an event in the page, where other parts can listen for it.
  // It is sent even when no quantity changed.
  w.header().Set("HX-Trigger", "stock-updated");
  writeJSON(w, 200,
            nlohmann::json{{"data",
                            {{"counted", counted},
                             {"changed", changed},
                             {"unchanged", counted - changed},
                             {"lines", std::move(lines)}}},
                           {"error", nullptr}});
}

}  // namespace

// Writes the error envelope of the stock take: null data, a fixed code for scripts and a message
// in the request's language. The lines member is added only when there are line errors, each with
// the zero-based index of the line in the request.
void stockTakeError(http::ResponseWriter& w, http::Request& r, int status, std::string_view code,
                    std::string_view message_key, const std::vector<stockTakeLineErr>& lines) {
  nlohmann::json err{{"code", std::string(code)}, {"message", localizedText(r, message_key)}};
  if (!lines.empty()) {
    nlohmann::json list = nlohmann::json::array();
    for (const auto& l : lines) list.push_back({{"index", l.index}, {"code", l.code}});
    err["lines"] = std::move(list);
  }
  writeJSON(w, status, nlohmann::json{{"data", nullptr}, {"error", std::move(err)}});
}

// Lets a request through only with the permission, on a till that has no primary to sync with, and
// with a known user. On false the answer is already written and the caller must return at once; on
// true actor holds the user id that is recorded with each count.
bool stockTakeGate(const Deps& deps, http::ResponseWriter& w, http::Request& r, std::string& actor) {
  if (!canPerform(deps, r, kStockTakePermission)) {
    LocalizedError(w, r, 403, "common.error.manager_or_admin_required");
    return false;
  }
  // A non-empty primary URL marks this till as a replica. Even the sheet is refused there, before
  // anyone starts counting on it.
  if (!deps.SyncPrimaryURL(r.context()).empty()) {
    stockTakeError(w, r, 409, "replica_use_main", "inventory.stocktake.error.replica_use_main");
    return false;
  }
  actor = getSessionUserID(r);
  if (actor.empty()) {
    respondError(w, r, 401, "authentication required");
    return false;
  }
  return true;
}

// Binds the sheet, its parts and the apply handler to their routes. The sheet handlers hold deps
// by reference, so it must outlive the router. The routes themselves ask only for a signed-in
// user; the stock permission is tested by stockTakeGate inside each handler, and a new route here
// needs that call too.
void registerStockTake(auth::Router& router, const Deps& deps, const SaleServices& sale) {
  router.Handle("GET /ui/inventory/stock-take",
                [&deps](http::ResponseWriter& w, http::Request& r) { sheetAnswer(w, r, deps, true); },
                auth::kSignedInRoute);
  router.Handle("GET /ui/inventory/stock-take/rows",
                [&deps](http::ResponseWriter& w, http::Request& r) { sheetAnswer(w, r, deps, false); },
                auth::kSignedInRoute);
  router.Handle("POST /api/inventory/stock-take", bindDeps(deps, sale, apply), auth::kSignedInRoute);
}

}  // namespace cv::pages::stockscreens
