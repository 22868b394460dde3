/*
 * Serves the table plan with its edits and QR codes, and the table picker of the sale. The page,
 * its state fragment and the picker read through tablesNow, so they judge other tills' claims by
 * one time window. Form edits go through admitWrite, the store and audit, and end in a redirect to
 * the page, which shows the "err" key as a banner; moveTable makes the same checks itself and
 * answers with bare status codes. On a till that follows a main till the plan can be viewed, but
 * these edits are refused.
 */
#include "internal/pages/tables/tables_screen.h"

#include <charconv>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "internal/auth/router.h"
#include "internal/base/base64.h"
#include "internal/base/text.h"
#include "internal/clock/clock.h"
#include "internal/db/db.h"
#include "internal/l10n/request_locale.h"
#include "internal/l10n/translate.h"
#include "internal/logging/logger.h"
#include "internal/pages/admin_panel.h"
#include "internal/pages/audit_row.h"
#include "internal/pages/authz.h"
#include "internal/pages/checkout/table_claims.h"
#include "internal/pages/deps.h"
#include "internal/pages/errors.h"
#include "internal/pages/lan_host.h"
#include "internal/pages/route_bind.h"
#include "internal/pages/shell_page.h"
#include "internal/pos/service.h"
#include "internal/qrpng/qrpng.h"
#include "internal/render/render.h"
#include "internal/tables/tables_repo.h"
#include "platform/http/http.h"
#include "platform/http/values.h"
#include "platform/template/template.h"

namespace cv::pages::tables {

namespace {

using ::cv::tables::TablesRepo;
using ::cv::tables::TableWithState;

// Asked for by every handler here except tablePicker, which relies on the signed-in route alone.
constexpr std::string_view kPermission = "settings";
constexpr std::string_view kDenied = "common.error.manager_or_admin_required";
// Another till's claim counts as live, and its till as online, this long after it was last heard.
constexpr std::chrono::seconds kLiveness{120};
constexpr int kQRSide = 220;
// Compared with size(), so it counts bytes: 64 plain Latin letters fit, but only 32 letters of two
// bytes each.
constexpr size_t kMaxText = 64;
const std::string kPage = "/tables";

// An empty main till address means this till owns its tables and may edit them.
bool followsMainTill(http::Request& r, const Deps& deps) { return !deps.SyncPrimaryURL(r.context()).empty(); }

// Status 303 makes the browser fetch the page with GET, so a reload does not send the form again.
// The key goes into the address unescaped, so pass only plain message keys.
void back(http::ResponseWriter& w, http::Request& r, std::string_view key = {}) {
  http::Redirect(w, r, key.empty() ? kPage : kPage + "?err=" + std::string(key), 303);
}

// The right (plain 403), then for edits the main till's ownership of tables.
bool admitWrite(http::ResponseWriter& w, http::Request& r, const Deps& deps) {
  if (!canPerform(deps, r, kPermission)) {
    LocalizedError(w, r, 403, kDenied);
    return false;
  }
  if (followsMainTill(r, deps)) {
    back(w, r, "tables.error.replica_use_primary");
    return false;
  }
  // Must run before the caller reads post_form().
  r.ParseForm().Ignore("a body that does not parse reads as an empty form, which the checks below treat as missing");
  return true;
}

// Called after the change is stored. A failed audit write is only logged, since the change stands
// and the user's request has succeeded.
void audit(http::Request& r, const Deps& deps, std::string_view id, std::string_view action,
           const nlohmann::json& details = nullptr) {
  std::string actor = signedInID(r);
  if (auto st = writeAudit(r.context(), *deps.Db, actor, "", "table", id, action, details); !st) {
    logging::L().Errorf("table audit write failed: actor={} target={} action={}: {}", actor, id, action, st.error());
  }
}

// Accepts a number only if it fills the whole trimmed text: " 12 " gives 12 and "-3" gives -3,
// while "", "+5", "4.5" and a value too big for an int give nothing.
std::optional<int> wholeNumber(std::string_view text) {
  text = TrimSpace(text);
  int v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // from_chars stops at the first character that does not fit and reports success, so without the
  // check of end "12a" would pass as 12.
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return v;
}

struct tableForm {
  std::string label, area, shape;
  int seats = 0;
};

// The form's first failing check as its message key, else the form.
std::variant<tableForm, std::string_view> readTableForm(http::Request& r) {
  const auto& f = r.post_form();
  // Filled in the order of the fields; seats stays 0 until the check below sets it.
  tableForm t{TrimmedCopy(f.Get("label")), TrimmedCopy(f.Get("area_zone")), TrimmedCopy(f.Get("shape"))};
  if (t.label.empty()) return "tables.error.required";
  if (t.label.size() > kMaxText || t.area.size() > kMaxText) return "tables.error.too_long";
  if (t.shape != "rect" && t.shape != "round") return "tables.error.shape";
  std::string_view seats = TrimSpace(f.Get("seat_count"));
  // A blank seat count is allowed and stored as 0, whereas "-1", "1000" and "four" are refused.
  if (!seats.empty()) {
    auto n = wholeNumber(seats);
    if (!n || *n < 0 || *n > 999) return "tables.error.seats";
    t.seats = *n;
  }
  return t;
}

// The store's error is told apart by its text alone, so the words "not found" in the message must
// stay as they are; moveTable makes the same test.
std::string_view storeErrorKey(const Error& e, std::string_view other) {
  return e.message().find("not found") != std::string::npos ? "tables.error.not_found" : other;
}

// With the clock at 12:00:00 the cut-off passed on is 11:58:00.
Result<std::vector<TableWithState>> tablesNow(http::Request& r, const Deps& deps) {
  return checkout::tablesWithStateForDisplay(r.context(), deps, clock::Now() - kLiveness);
}

tmpl::List tilesOf(const std::vector<TableWithState>& rows) {
  // Read once, so the open minutes of all tiles are measured from the same moment.
  Time now = clock::Now();
  tmpl::List out;
  for (const auto& s : rows) {
    // The templates read these keys by name; renaming one means changing both table templates with
    // it.
    out.push_back(tmpl::Map{{"ID", tmpl::Value(s.T.ID)},
                            {"Label", tmpl::Value(s.T.Label)},
                            {"AreaZone", tmpl::Value(s.T.AreaZone)},
                            {"SeatCount", tmpl::Value(s.T.SeatCount)},
                            {"Shape", tmpl::Value(s.T.Shape)},
                            {"PosX", tmpl::Value(s.T.PosX)},
                            {"PosY", tmpl::Value(s.T.PosY)},
                            {"Enabled", tmpl::Value(s.T.Enabled)},
                            {"Occupied", tmpl::Value(s.Occupied)},
                            {"OpenMinutes", tmpl::Value(checkout::elapsedMinutes(s.OccupiedSince, now))},
                            {"HasLiveClaim", tmpl::Value(s.HasLiveClaim)},
                            {"ClaimTillID", tmpl::Value(s.ClaimTillID)},
                            {"ClaimTillName", tmpl::Value(s.ClaimTillName)},
                            {"ClaimTillOnline", tmpl::Value(s.ClaimTillOnline)}});
  }
  return out;
}

void tablesPage(http::ResponseWriter& w, http::Request& r, const Deps& deps) {
  // On false the answer has already been written, so the handler just leaves.
  if (!requirePage(deps, w, r, kPermission)) return;
  auto rows = tablesNow(r, deps);
  if (!rows) return render::RenderError(w, r, 500, "tables.error.load_failed", rows.error());
  std::string locale = l10n::ResolveLocale(w, r);
  tmpl::Map data{{"title", tmpl::Value(l10n::T(locale, "page.title.tables").str())},
                 {"theme", tmpl::Value(deps.ResolvedTheme(r))},
                 {"menuItems", menuItemsValue(deps)},
                 {"tables", tmpl::Value(tilesOf(*rows))},
                 {"canvasSize", tmpl::Value(::cv::tables::kCanvasSize)},
                 {"canvasInset", tmpl::Value(::cv::tables::kTableEdgeInset)},
                 {"errKey", tmpl::Value(l10n::queryBannerKey(r, "err"))},
                 {"SyncPrimary", tmpl::Value(followsMainTill(r, deps))}};
  renderAdminDestination(w, r, deps, "ui/pages/tables.html", tmpl::Value(std::move(data)), kPage);
}

void tablesState(http::ResponseWriter& w, http::Request& r, const Deps& deps) {
  // Answers with a 403 of its own, where the full page goes through requirePage.
  if (!canPerform(deps, r, kPermission)) return LocalizedError(w, r, 403, kDenied);
  auto rows = tablesNow(r, deps);
  if (!rows) return LogAndLocalizedError(w, r, 500, "tables.error.load_failed", "tables_state", rows.error());
  // Occupancy changes from minute to minute, so a cached copy would show a wrong plan.
  w.header().Set("Cache-Control", "no-store");
  render::RenderPartial("ui/partials/tables_state.html",
                        tmpl::Value(tmpl::Map{{"tables", tmpl::Value(tilesOf(*rows))},
                                              {"canvasSize", tmpl::Value(::cv::tables::kCanvasSize)}}))(w, r);
}

void createTable(http::ResponseWriter& w, http::Request& r, const Deps& deps) {
  if (!admitWrite(w, r, deps)) return;
  auto form = readTableForm(r);
  // The variant holds a key only when a check failed; the keys are literals, so the view stays
  // valid after the form is gone.
  if (auto* key = std::get_if<std::string_view>(&form)) return back(w, r, *key);
  const auto& t = std::get<tableForm>(form);
  // A table added without a position takes the free spot nearest the
  // middle of the plan, never the place of the table added before it.
  auto x = wholeNumber(r.post_form().Get("pos_x"));
  auto y = wholeNumber(r.post_form().Get("pos_y"));
  // One missing or malformed coordinate discards both: with pos_x "100" and no pos_y the 100 is
  // dropped and the free spot supplies the pair.
  if (!x || !y) {
    auto spot = TablesRepo().NextFreeSpot(r.context(), *deps.Db);
    if (!spot) {
      // When this returns true it has already answered, so no redirect may follow; the other
      // handlers use it the same way.
      if (answerIfNoSpace(w, r, spot.error(), "tables")) return;
      logging::L().Infof("[tables] create {}: {}", Quote(t.label), spot.error());
      return back(w, r, "tables.error.create");
    }
    x = spot->X;
    y = spot->Y;
  }
  auto id = TablesRepo().CreateTable(r.context(), *deps.Db, t.label, t.area, t.seats, t.shape, *x, *y);
  if (!id) {
    if (answerIfNoSpace(w, r, id.error(), "tables")) return;
    logging::L().Infof("[tables] create {}: {}", Quote(t.label), id.error());
    return back(w, r, "tables.error.create");
  }
  // Comes last because the id exists only once the table is stored, and a failed attempt leaves no
  // audit row.
  audit(r, deps, *id, "table_create");
  back(w, r);
}

void updateTable(http::ResponseWriter& w, http::Request& r, const Deps& deps) {
  if (!admitWrite(w, r, deps)) return;
  std::string id(r.PathValue("id"));
  auto form = readTableForm(r);
  if (auto* key = std::get_if<std::string_view>(&form)) return back(w, r, *key);
  const auto& t = std::get<tableForm>(form);
  // The id is not looked up first; an unknown one comes back as a store error, which storeErrorKey
  // turns into its own message. The position is not part of this form and is changed through
  // moveTable.
  if (auto st = TablesRepo().UpdateTable(r.context(), *deps.Db, id, t.label, t.area, t.seats, t.shape); !st) {
    if (answerIfNoSpace(w, r, st.error(), "tables")) return;
    logging::L().Infof("[tables] update {}: {}", id, st.error());
    return back(w, r, storeErrorKey(st.error(), "tables.error.update"));
  }
  audit(r, deps, id, "table_update");
  back(w, r);
}

// Answers a script rather than a form, so each outcome is a status: 403 without the right, 409 on
// a till that follows a main till, 400 for bad numbers, 404 for an unknown table, 500 for a failed
// store and 204 when saved.
void moveTable(http::ResponseWriter& w, http::Request& r, const Deps& deps) {
  if (!canPerform(deps, r, kPermission)) return LocalizedError(w, r, 403, kDenied);
  if (followsMainTill(r, deps)) return http::PlainError(w, "replica", 409);
  r.ParseForm().Ignore("a body that does not parse reads as an empty form, which the checks below treat as missing");
  auto x = wholeNumber(r.post_form().Get("pos_x"));
  auto y = wholeNumber(r.post_form().Get("pos_y"));
  // Unlike createTable there is no fallback spot: a move without both numbers is an error, and the
  // table stays where it was.
  if (!x || !y) return http::PlainError(w, "pos_x and pos_y must be integers", 400);
  std::string id(r.PathValue("id"));
  if (auto st = TablesRepo().SetTablePosition(r.context(), *deps.Db, id, *x, *y); !st) {
    if (st.error().message().find("not found") != std::string::npos) {
      return http::PlainError(w, "table not found", 404);
    }
    logging::L().Errorf("[tables] move {}: {}", id, st.error());
    return http::PlainError(w, "failed to save position", 500);
  }
  audit(r, deps, id, "table_move");
  w.WriteHeader(204);
}

void setTableActive(http::ResponseWriter& w, http::Request& r, const Deps& deps) {
  if (!admitWrite(w, r, deps)) return;
  std::string id(r.PathValue("id"));
  // Only exactly "1" activates; a missing field, an empty one or "true" deactivates the table.
  const bool activate = r.post_form().Get("active") == "1";
  if (auto st = TablesRepo().SetTableEnabled(r.context(), *deps.Db, id, activate); !st) {
    if (answerIfNoSpace(w, r, st.error(), "tables")) return;
    logging::L().Infof("[tables] active {}: {}", id, st.error());
    return back(w, r, storeErrorKey(st.error(), "tables.error.update"));
  }
  audit(r, deps, id, activate ? "table_activate" : "table_deactivate");
  back(w, r);
}

// Frees a stuck table. A held sale at it is never touched: the table stays
// taken until that order is resumed or completed, and the manager is told.
void releaseTable(http::ResponseWriter& w, http::Request& r, const Deps& deps) {
  if (!admitWrite(w, r, deps)) return;
  std::string id(r.PathValue("id"));
  TablesRepo repo;
  // Looked up first so that an unknown id is reported as such and leaves no nudge and no audit
  // row.
  auto found = repo.GetTable(r.context(), *deps.Db, id);
  if (!found) return back(w, r, "tables.error.load_failed");
  if (!found->Found) return back(w, r, "tables.error.not_found");
  // Uses the same window as the plan, so the warning about another till agrees with what the plan
  // calls online.
  auto res = repo.ForceReleaseTableClaim(r.context(), *deps.Db, id, clock::Now() - kLiveness);
  if (!res) {
    logging::L().Errorf("[tables] release {}: {}", id, res.error());
    return back(w, r, "tables.error.release");
  }
  static const std::vector<std::string> kTables{"tables"};
  // Sent after every release that did not fail, even one that found no claim to free.
  deps.NudgeLink(kTables);
  // Written before the outcomes below are sorted out, so a release that ends in a warning is on
  // record too.
  audit(r, deps, id, "table_release",
        {{"claim_released", res->Released},
         {"held_order_still_attached", res->StillHeld},
         {"other_till_recently_seen", res->OtherTillRecentlySeen},
         {"other_till_id", res->OtherTillID}});
  // These keys are shown as errors although the call worked. The held order goes first: if the
  // other till was also seen recently, only the held order is reported, and the audit row keeps
  // both facts.
  if (res->StillHeld) return back(w, r, res->Released ? "tables.error.held_order_attached" : "tables.error.held_order_only");
  if (res->OtherTillRecentlySeen) return back(w, r, "tables.error.released_other_till_recent");
  back(w, r);
}

// An unknown table or a missing LAN address is shown inside the fragment through ErrKey; only a
// failing store gives a 500.
void tableQR(http::ResponseWriter& w, http::Request& r, const Deps& deps) {
  if (!canPerform(deps, r, kPermission)) return LocalizedError(w, r, 403, kDenied);
  std::string id(r.PathValue("id"));
  auto found = TablesRepo().GetTable(r.context(), *deps.Db, id);
  if (!found) return LogAndLocalizedError(w, r, 500, "tables.error.load_failed", "tables_qr", found.error());
  tmpl::Map data;
  // Moves data out, so it may run only once and nothing may be added to data afterwards.
  auto show = [&] { render::RenderPartial("ui/partials/table_qr.html", tmpl::Value(std::move(data)))(w, r); };
  if (!found->Found) {
    data["ErrKey"] = tmpl::Value("tables.error.not_found");
    return show();
  }
  data["Label"] = tmpl::Value(found->T.Label);
  // The code names the table by its guest token, the one name a guest's
  // phone is let in by: the self-order entry never opens a table by its id.
  auto token = TablesRepo().EnsureGuestToken(r.context(), *deps.Db, id);
  if (!token) return LogAndLocalizedError(w, r, 500, "tables.error.load_failed", "tables_qr", token.error());
  auto host = advertisableHost(r, deps);
  // The scheme follows the request that asked for the code: opened over TLS, the guest's link
  // starts with https, otherwise with http.
  std::string url = host ? fmt::format("{}://{}/self-order?table={}", r.tls() ? "https" : "http", *host,
                                       http::QueryEscape(*token))
                         : std::string();
  // A missing host is turned into a failed result, so the single check below covers it and a
  // failed encoding alike.
  auto png = host ? qrpng::EncodePNG(url, kQRSide) : Result<std::string>(Fail(Error("no LAN address")));
  if (!png) {
    data["ErrKey"] = tmpl::Value("sync.error.no_lan_address");
    return show();
  }
  data["QR"] = tmpl::Value(tmpl::URL{"data:image/png;base64," + Base64Encode(*png)});
  data["URL"] = tmpl::Value(url);
  data["QRSide"] = tmpl::Value(kQRSide);
  show();
}

void tablePicker(http::ResponseWriter& w, http::Request& r, const Deps& deps) {
  std::string current, current_label;
  bool dine_in = false;
  // Without an engine there is no sale, so dine_in stays false and the picker comes out empty.
  if (deps.Engine) {
    current = deps.Engine->TableID();
    current_label = deps.Engine->TableLabel();
    dine_in = deps.Engine->HasDineInLine();
  }
  bool configured = false;
  tmpl::List options;
  // Tables are read only when the sale has a dine-in line; otherwise Options is empty and
  // Configured false.
  if (dine_in) {
    // A list that cannot be read leaves the picker empty: the sale goes on without a table.
    if (auto rows = tablesNow(r, deps)) {
      for (const auto& s : *rows) {
        if (!s.T.Enabled) continue;
        // Set before taken tables are left out, so the template can tell "all taken" from "no
        // tables": with three enabled tables, all occupied by others, Options is empty but
        // Configured is true.
        configured = true;
        // The sale's own table counts as occupied too and must stay in the list, or the current
        // choice would vanish from it.
        if (s.Occupied && s.T.ID != current) continue;
        options.push_back(tmpl::Map{{"ID", tmpl::Value(s.T.ID)}, {"Label", tmpl::Value(s.T.Label)}});
      }
    }
  }
  w.header().Set("Cache-Control", "no-store");
  render::RenderPartial("ui/partials/table_picker.html",
                        tmpl::Value(tmpl::Map{{"Options", tmpl::Value(std::move(options))},
                                              {"Current", tmpl::Value(current)},
                                              {"CurrentLabel", tmpl::Value(current_label)},
                                              {"Configured", tmpl::Value(configured)}}))(w, r);
}

}  // namespace

// The routes demand no more than a sign-in; the right to manage tables is checked inside each
// handler, so a new handler bound here must do that itself.
void registerTables(auth::Router& router, const Deps& deps) {
  auto bind = [&deps](auto h) { return bindDeps(deps, h); };
  router.Handle("GET /tables", bind(tablesPage), auth::kSignedInRoute);
  router.Handle("GET /ui/tables/state", bind(tablesState), auth::kSignedInRoute);
  router.Handle("POST /api/tables", bind(createTable), auth::kSignedInRoute);
  router.Handle("POST /api/tables/{id}", bind(updateTable), auth::kSignedInRoute);
  router.Handle("POST /api/tables/{id}/position", bind(moveTable), auth::kSignedInRoute);
  router.Handle("POST /api/tables/{id}/active", bind(setTableActive), auth::kSignedInRoute);
  router.Handle("POST /api/tables/{id}/release", bind(releaseTable), auth::kSignedInRoute);
  router.Handle("GET /api/tables/{id}/qr", bind(tableQR), auth::kSignedInRoute);
}

// Kept apart from registerTables as a family of its own, so the picker can be registered without
// the routes of the plan.
void registerTablePicker(auth::Router& router, const Deps& deps) {
  router.Handle("GET /ui/pos/table-picker", bindDeps(deps, tablePicker), auth::kSignedInRoute);
}

}  // namespace cv::pages::tables
