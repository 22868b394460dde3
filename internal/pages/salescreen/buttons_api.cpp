/*
 * Serves the sale screen's tile grid and the designer's changes to it, and makes the grid ahead of
 * its first request. registerButtonsAPI binds one shared buttonsRoutes to the router; its reads
 * build a ButtonsHTTP view over the button store and let that answer. Each write passes gate
 * before it touches the store, and adds an audit row afterwards if a manager approved it.
 * WarmSaleScreenGrid holds a GridWarming while it renders into the sell screen cache, and a plain
 * grid request waits for that to end through AwaitSaleScreenGrid.
 */
#include "internal/pages/salescreen/buttons_api.h"

#include <fmt/format.h>

#include <atomic>
#include <charconv>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>

#include <nlohmann/json.hpp>

#include "internal/auth/router.h"
#include "internal/base/text.h"
#include "internal/catalog/catalog_repo.h"
#include "internal/db/db.h"
#include "internal/render/funcs.h"
#include "internal/l10n/locale.h"
#include "internal/l10n/request_locale.h"
#include "internal/l10n/translate.h"
#include "internal/logging/logger.h"
#include "internal/pages/audit_row.h"
#include "internal/pages/catalogsync/catalog_sync.h"
#include "internal/pages/authz.h"
#include "internal/pages/deps.h"
#include "internal/pages/sale_services.h"
#include "internal/pages/elevation.h"
#include "internal/pages/errors.h"
#include "internal/pages/salescreen/index_page.h"
#include "internal/pages/permission_names.h"
#include "internal/pages/posted_list.h"
#include "internal/pages/typed_pin.h"
#include "platform/http/http.h"
#include "platform/template/template.h"

namespace cv::pages::salescreen {

namespace {

constexpr std::string_view kLayout = "ui/layouts/base.html";
constexpr std::string_view kButtonsPartial = "ui/partials/buttons.html";
constexpr std::string_view kButtonsAdminPartial = "ui/partials/buttons_admin.html";
// Used by recategorize when its form arrives as multipart; the value is 1048576.
constexpr int64_t kReorderMemory = 1 << 20;
constexpr int kDesignerSearchPage = 10;

// Parses the template set on the first render only: most grid requests are
// answered from the fragment cache and never need it.
class lazyButtonsRenderer final : public pages::salescreen::TplRenderer {
 public:
  explicit lazyButtonsRenderer(std::string locale) : locale_(std::move(locale)) {}
  Status Render(http::ResponseWriter& w, std::string_view name, const tmpl::Value& data) override {
    // After a failed parse r_ stays empty, so the next call tries again. There is no lock here:
    // each view gets a renderer of its own.
    if (!r_) {
      auto made = pages::salescreen::NewLocaleRenderer(kLayout, kIndexPage, kButtonsPartial, locale_);
      if (!made) return Fail(made.error());
      r_.emplace(std::move(*made));
    }
    return r_->Render(w, name, data);
  }

 private:
  std::string locale_;
  std::optional<pages::salescreen::Renderer> r_;
};

// saleScreenButtons and WarmSaleScreenGrid both replace an unknown mode with category tabs. They
// have to agree, or the grid made ahead would be for a mode no screen asks for.
bool knownMode(std::string_view m) {
  return m == pages::salescreen::kModeCategoryTabs || m == pages::salescreen::kModeAllFilterChips || m == pages::salescreen::kModeStripOverflow;
}

// Returns a store by value: a copy of the shared one, or a new one over the database. Without
// sale.Buttons, deps.Db must be set.
tilegrid::ButtonStore storeOf(const Deps& deps, const SaleServices& sale) {
  if (sale.Buttons) return *sale.Buttons;
  return tilegrid::ButtonStore(*deps.Db);
}

// The name is only shown in the PIN prompt, so a failed read, an unknown item and an empty name
// all fall back to the id instead of stopping the write.
std::string buttonsElevationItemName(const Deps& deps, const Context& ctx, std::string_view item_id) {
  auto label = catalog::CatalogRepo().GetItemLabel(ctx, *deps.Db, item_id);
  if (label && *label && !(*label)->Name.empty()) return (*label)->Name;
  return std::string(item_id);
}

// One object serves all requests at once. It holds nothing but two references, so anything that
// belongs to a request must stay in local variables.
class buttonsRoutes {
 public:
  buttonsRoutes(const Deps& deps, const SaleServices& sale) : deps_(deps), sale_(sale) {}

  void list(http::ResponseWriter& w, http::Request& r) {
    bool edit = r.query().Get("mode") == "edit";
    // The view is built before the rights check because it is the view that works out Granted.
    pages::salescreen::ButtonsHTTP view = saleScreenButtons(deps_, sale_, w, r, edit);
    if (edit && !view.Granted) {
      return LocalizedError(w, r, 403, "common.error.manager_or_admin_required");
    }
    // A screen that showed the loading tile asks while the start still makes
    // the grid: it takes the grid the start keeps rather than reading the
    // whole catalogue beside it.
    if (!edit) (void)AwaitSaleScreenGrid(r.context());
    // The outcome of the wait is ignored: the view answers whether the warming ended or the
    // request's context did.
    view.List(w, r);
  }

  void version(http::ResponseWriter& w, http::Request& r) {
    w.header().Set("Content-Type", "application/json; charset=utf-8");
    // This answer is polled to notice changes, so a cached copy would hide them.
    w.header().Set("Cache-Control", "no-store");
    // Two layers: an error means the read failed and is answered with 503, while an empty value
    // means there is no generation yet and is sent as version 0.
    auto gen = storeOf(deps_, sale_).SellGeneration(r.context());
    if (!gen) {
      logging::L().Warnf("buttons version: {}", gen.error());
      std::string locale = l10n::ResolveLocale(w, r);
      nlohmann::json body = {{"data", nullptr},
                             {"error",
                              {{"code", "sell_version_unavailable"},
                               {"message", l10n::T(locale, "designer.error.server").str()}}}};
      w.WriteHeader(503);
      w.Write(body.dump()).Ignore("the client hung up; there is no one left to answer");
      return;
    }
    // The open sale screens learn here when shop-wide edits lock or unlock.
    bool locked = deps_.Links && deps_.Links->MainTillUnreachable(r.context());
    nlohmann::json body = {{"data", {{"version", gen->value_or(0)}, {"locked", locked}}}, {"error", nullptr}};
    w.WriteHeader(200);
    w.Write(body.dump()).Ignore("the client hung up; there is no one left to answer");
  }

  // The category popup, the next all-items page and the sale-screen search.
  void fragment(http::ResponseWriter& w, http::Request& r, void (pages::salescreen::ButtonsHTTP::*fn)(http::ResponseWriter&,
                                                                                        http::Request&)) {
    std::string locale = l10n::ResolveLocale(w, r);
    // Parsed up front, unlike the lazy renderer of the grid, so a broken template is answered with
    // 500 before the view writes anything.
    auto renderer = pages::salescreen::NewLocaleRenderer(kLayout, kIndexPage, kButtonsPartial, locale);
    if (!renderer) {
      return LogAndLocalizedError(w, r, 500, "designer.error.server", "buttons", renderer.error());
    }
    pages::salescreen::ButtonsHTTP view{.Store = storeOf(deps_, sale_), .View = std::make_shared<pages::salescreen::Renderer>(std::move(*renderer))};
    // The popup's tiles look the same whatever the user's rights or the
    // browsing mode, so its cache entries are shared across both.
    if (fn == &pages::salescreen::ButtonsHTTP::CategoryItems) {
      // Only the popup gets the cache; the next page and the search are rendered on each request.
      view.Cache = deps_.SellScreenCache();
      view.Locale = locale;
    }
    (view.*fn)(w, r);
  }
  void category(http::ResponseWriter& w, http::Request& r) { fragment(w, r, &pages::salescreen::ButtonsHTTP::CategoryItems); }
  void allMore(http::ResponseWriter& w, http::Request& r) { fragment(w, r, &pages::salescreen::ButtonsHTTP::AllMore); }
  void search(http::ResponseWriter& w, http::Request& r) { fragment(w, r, &pages::salescreen::ButtonsHTTP::Search); }

  void designerSearch(http::ResponseWriter& w, http::Request& r) {
    std::string locale = l10n::ResolveLocale(w, r);
    std::string q = r.FormValue("q");
    // The term may come as "q" or as "search"; "q" wins when both are filled.
    if (q.empty()) q = r.FormValue("search");
    std::string trimmed(TrimSpace(q));
    size_t runes = 0;
    // Counts characters, not bytes: UTF-8 continuation bytes have the top bits 10 and are skipped.
    // "thé" is 4 bytes but 3 characters and is searched; "né" is 3 bytes but 2 characters and gets
    // the hint.
    for (unsigned char c : trimmed) runes += (c & 0xC0) != 0x80;
    if (runes < 3) {
      w.header().Set("Content-Type", "text/html; charset=utf-8");
      w.WriteHeader(200);
      w.Write("<div class=\"results muted\">" +
              tmpl::HTMLEscapeString(l10n::T(locale, "designer.search_type_hint").str()) + "</div>")
          .Ignore("the client hung up; there is no one left to answer");
      return;
    }
    int offset = 0;
    if (auto text = r.query().Get("offset"); !text.empty()) {
      auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), offset);
      // Anything but a whole non-negative int starts from the first result: "20" gives 20, while
      // "20x", "-5" and a number too large for int give 0.
      if (ec != std::errc() || end != text.data() + text.size() || offset < 0) offset = 0;
    }
    auto results = storeOf(deps_, sale_).SearchItems(r.context(), trimmed, offset, kDesignerSearchPage);
    if (!results) return LogAndLocalizedError(w, r, 500, "designer.error.server", "buttons", results.error());
    auto renderer = pages::salescreen::NewLocaleRenderer(kLayout, kIndexPage, kButtonsAdminPartial, locale);
    if (!renderer) return LogAndLocalizedError(w, r, 500, "designer.error.server", "buttons", renderer.error());
    tmpl::Map data{{"Results", tmpl::Value(std::move(*results))}};
    // Part of the page may already be written when the render fails, so the failure is only
    // logged.
    if (auto st = renderer->Render(w, "buttons_search_results", tmpl::Value(std::move(data))); !st) {
      logging::L().Warnf("buttons search: render: {}", st.error());
    }
  }

  // --- Writes ---------------------------------------------------------------

  struct writeRoute {
    std::string_view path;
    // The translation key of the sentence the PIN prompt shows; summaryArgs fill its placeholders
    // in order.
    std::string summaryKey;
    std::vector<std::string> summaryArgs;
    // Form values handed to the PIN prompt next to path. A handler that starts to read another
    // field should list it here too, so that the approved request carries it.
    std::vector<elevationHiddenField> hidden;
  };

  // Steps before any write: the right or a manager's PIN, then the main till.
  // Answers the check when the handler may write, nothing when it has answered.
  std::optional<elevationCheck> gate(http::ResponseWriter& w, http::Request& r, const writeRoute& route) {
    // A user with the right and a user with a valid PIN both get past this; the outcome in check
    // tells them apart, and audit relies on it later.
    elevationCheck check = checkOrElevate(deps_, r, kCatalogManagement, postedPIN(r, kOverridePINField));
    if (check.Outcome == elevationOutcome::kRefused) {
      std::string locale = l10n::ResolveLocale(w, r);
      std::vector<msgfmt::Value> args(route.summaryArgs.begin(), route.summaryArgs.end());
      renderElevationPrompt(w, r, route.path, "#buttons-add-error", l10n::TfArgs(locale, route.summaryKey, args),
                            route.hidden, check);
      return std::nullopt;
    }
    // A following till writes nothing itself: the main till owns the
    // catalogue and runs the same write there for this operator, told by id
    // which manager approved it here (the PIN never leaves this till). Its
    // answer, or the refusal when it cannot be reached, is the answer here.
    if (catalogsync::ForwardElevated(w, r, deps_, check.ApproverID)) return std::nullopt;
    // Returned only when this till is to do the write itself, so callers must stop at once on an
    // empty result: the answer has been given.
    return check;
  }

  void audit(http::Request& r, const elevationCheck& check, std::string_view entity_id, std::string_view action,
             const nlohmann::json& details) {
    // A change made under the user's own right leaves no row here; only a manager's approval does.
    if (check.Outcome != elevationOutcome::kApproved) return;
    if (auto st = writeAudit(r.context(), *deps_.Db, check.ApproverID, check.ActorID, "shortcut_button", entity_id,
                             action, details);
        !st) {
      // The change is already stored by now, so a missing audit row is logged and the request
      // still succeeds.
      logging::L().Errorf("[buttons] audit {}: {}", action, st.error());
    }
  }

  // Call it after the write, so that the generation includes it, and before WriteHeader, since it
  // sets a header. If the generation cannot be read or there is none, the header is left out and
  // the write still counts as done.
  void reportVersion(http::ResponseWriter& w, http::Request& r, std::string_view what) {
    auto gen = storeOf(deps_, sale_).SellGeneration(r.context());
    if (!gen) {
      logging::L().Warnf("buttons {}: sell version: {}", what, gen.error());
    } else if (*gen) {
      w.header().Set(pages::salescreen::kSellVersionHeader, std::to_string(**gen));
    }
  }

  void reorder(http::ResponseWriter& w, http::Request& r) {
    auto posted = postedList(r, "codes");
    if (!posted) return http::PlainError(w, posted.error().message(), 400);
    std::vector<std::string> codes = std::move(*posted);
    // Empty codes go before the test for an empty list: a list holding only "" is answered with
    // 400, and "" next to "a" leaves just "a".
    std::erase_if(codes, [](const std::string& c) { return c.empty(); });
    if (codes.empty()) return http::PlainError(w, "codes required", 400);
    bool subset = r.form().Get("scope") == "subset";
    std::string joined;
    // Joined with commas for the hidden field: a and b become "a,b".
    for (const auto& c : codes) joined += (joined.empty() ? "" : ",") + c;
    std::vector<elevationHiddenField> hidden{{"codes", joined}};
    // Scope must travel with the prompt; without it the approved request would run UpdateOrder
    // instead of UpdateOrderSubset.
    if (subset) hidden.push_back({"scope", "subset"});
    auto check = gate(w, r, {r.path(), "elevation.summary.buttons_reorder", {}, hidden});
    if (!check) return;
    tilegrid::ButtonStore store = storeOf(deps_, sale_);
    Status st = subset ? store.UpdateOrderSubset(r.context(), codes) : store.UpdateOrder(r.context(), codes);
    if (!st) {
      // Codes the store does not know at all get the same answer as an empty list.
      if (Is(st.error(), tilegrid::ErrNoKnownQuickButtonCodes)) return http::PlainError(w, "codes required", 400);
      // A conflict with the shared layout, not a server failure: it is logged as information and
      // answered with 409 naming the code.
      if (const auto* shared = As<tilegrid::sharedLayoutCodeError>(st.error())) {
        logging::L().Infof("[buttons] {}", st.error());
        std::string locale = l10n::ResolveLocale(w, r);
        return http::PlainError(w, l10n::Tf(locale, "designer.error.shared_code", shared->code), 409);
      }
      return LogAndLocalizedError(w, r, 500, "designer.error.server", "buttons", st.error());
    }
    // A reorder concerns many buttons, so the entity id is "-" and the codes are in the details.
    audit(r, *check, "-", "buttons_reorder", {{"codes", codes}});
    // htmx fires the event named in HX-Trigger on the page. The headers must be set before the 204
    // goes out.
    w.header().Set("HX-Trigger", std::string(pages::salescreen::kButtonsChangedEvent));
    reportVersion(w, r, "reorder");
    w.WriteHeader(204);
  }

  void recategorize(http::ResponseWriter& w, http::Request& r) {
    // ParseForm does not take multipart bodies, so the content type decides which parser runs.
    Status parsed = r.header().Get("Content-Type").starts_with("multipart/form-data")
                        ? r.ParseMultipartForm(kReorderMemory)
                        : r.ParseForm();
    if (!parsed) return http::PlainError(w, parsed.error().message(), 400);
    std::string item(TrimSpace(r.form().Get("item_id")));
    std::string category(TrimSpace(r.form().Get("category_id")));
    if (item.empty()) return http::PlainError(w, "item_id required", 400);
    const Context& ctx = r.context();
    std::string locale = l10n::ResolveLocale(w, r);
    std::string category_name;
    // An empty category is a valid choice and means uncategorized; only the item id is required.
    if (category.empty()) {
      category_name = l10n::T(locale, "products.uncategorized").str();
    } else {
      std::string name;
      // Looked up for the prompt's sentence only. A missing row, a failed read or a blank name
      // shows the id, and whether the category exists is left to SetItemCategory.
      if (auto rows = deps_.Db->QueryRow(ctx, "SELECT name FROM categories WHERE id = ?", category); rows.Scan(name) &&
          !TrimSpace(name).empty()) {
        category_name = name;
      } else {
        category_name = category;
      }
    }
    auto check = gate(w, r,
                      {r.path(),
                       "elevation.summary.buttons_recategorize",
                       {buttonsElevationItemName(deps_, ctx, item), category_name},
                       {{"item_id", item}, {"category_id", category}}});
    if (!check) return;
    if (auto st = storeOf(deps_, sale_).SetItemCategory(ctx, item, category); !st) {
      // An unknown category is a bad value in the request and gives 400; an unknown item is the
      // thing being changed and gives 404.
      if (Is(st.error(), catalog::ErrCategoryNotFound)) {
        return LogAndLocalizedError(w, r, 400, "designer.error.recategorize_category", "buttons", st.error());
      }
      if (Is(st.error(), catalog::ErrItemNotFound)) {
        return LogAndLocalizedError(w, r, 404, "designer.error.recategorize_item", "buttons", st.error());
      }
      return LogAndLocalizedError(w, r, 500, "designer.error.server", "buttons", st.error());
    }
    audit(r, *check, item, "buttons_recategorize", {{"item_id", item}, {"category_id", category}});
    w.header().Set("HX-Trigger", std::string(pages::salescreen::kButtonsChangedEvent));
    reportVersion(w, r, "recategorize");
    w.WriteHeader(204);
  }

  // The writes the grid view answers itself.
  void add(http::ResponseWriter& w, http::Request& r) {
    if (!parse(w, r)) return;
    std::string label(r.form().Get("label")), code(r.form().Get("code")), item(r.form().Get("itemId"));
    auto check = gate(w, r,
                      {r.path(), "elevation.summary.buttons_add", {label},
                       {{"label", label}, {"code", code}, {"itemId", item}}});
    if (!check) return;
    // The view writes the answer for success and failure alike, so nothing may be written after
    // it. Its result only decides whether an audit row follows.
    if (viewOf(w, r).Add(w, r)) {
      audit(r, *check, item, "buttons_add", {{"label", label}, {"code", code}, {"item_id", item}});
    }
  }

  void remove(http::ResponseWriter& w, http::Request& r) {
    if (!parse(w, r)) return;
    std::string code(r.form().Get("code")), item(r.form().Get("itemId"));
    auto check = gate(w, r, {r.path(), "elevation.summary.buttons_remove", {code}, {{"code", code}, {"itemId", item}}});
    if (!check) return;
    if (viewOf(w, r).Remove(w, r)) {
      // The row is filed under the item when one was posted, else under the code: code "7" without
      // an item gives entity "7".
      audit(r, *check, item.empty() ? code : item, "buttons_remove", {{"code", code}, {"item_id", item}});
    }
  }

  // hide, unhide, remove-from-grid and delete-item: one item id.
  void itemWrite(http::ResponseWriter& w, http::Request& r, std::string summary_key, std::string_view action,
                 bool (pages::salescreen::ButtonsHTTP::*fn)(http::ResponseWriter&, http::Request&)) {
    // The form is parsed before gate, since the item id is needed for the prompt's summary and its
    // hidden field.
    if (!parse(w, r)) return;
    std::string item(r.form().Get("itemId"));
    auto check = gate(w, r,
                      {r.path(), std::move(summary_key),
                       {buttonsElevationItemName(deps_, r.context(), TrimSpace(item))},
                       {{"itemId", item}}});
    if (!check) return;
    pages::salescreen::ButtonsHTTP view = viewOf(w, r);
    // The member pointer picks the write; action names it in the audit row, which is filed under
    // the trimmed item id.
    if ((view.*fn)(w, r)) audit(r, *check, TrimSpace(item), action, {{"item_id", std::string(TrimSpace(item))}});
  }
  void hide(http::ResponseWriter& w, http::Request& r) {
    itemWrite(w, r, "elevation.summary.buttons_hide", "buttons_hide", &pages::salescreen::ButtonsHTTP::Hide);
  }
  void unhide(http::ResponseWriter& w, http::Request& r) {
    itemWrite(w, r, "elevation.summary.buttons_unhide", "buttons_unhide", &pages::salescreen::ButtonsHTTP::Unhide);
  }
  // Shows the same summary as remove, but its audit action differs, so the two can be told apart
  // in the log.
  void removeFromGrid(http::ResponseWriter& w, http::Request& r) {
    itemWrite(w, r, "elevation.summary.buttons_remove", "buttons_remove_from_grid",
              &pages::salescreen::ButtonsHTTP::RemoveFromQuickButtons);
  }

  void unhideAll(http::ResponseWriter& w, http::Request& r) {
    if (!parse(w, r)) return;
    auto check = gate(w, r, {r.path(), "elevation.summary.buttons_unhide_all", {}, {}});
    if (!check) return;
    // The count of items brought back is known only after the write and goes into the audit
    // details. No single item is named, so the entity id is "all".
    auto [count, ok] = viewOf(w, r).UnhideAll(w, r);
    if (ok) audit(r, *check, "all", "buttons_unhide_all", {{"count", count}});
  }

 private:
  // Answers 400 itself when the form cannot be read; the caller must then return without writing.
  bool parse(http::ResponseWriter& w, http::Request& r) {
    if (auto st = r.ParseForm(); !st) {
      http::PlainError(w, st.error().message(), 400);
      return false;
    }
    return true;
  }
  // Sets only the store and the locale, unlike saleScreenButtons, which also sets up the renderer,
  // rights and cache of the grid.
  pages::salescreen::ButtonsHTTP viewOf(http::ResponseWriter& w, http::Request& r) {
    return pages::salescreen::ButtonsHTTP{.Store = storeOf(deps_, sale_), .Locale = l10n::ResolveLocale(w, r)};
  }

  // Held by reference, so Deps and SaleServices must outlive the router that keeps these handlers.
  const Deps& deps_;
  const SaleServices& sale_;
};

// Each handler holds a share of the routes object, which therefore lives as long as the last
// handler bound to it.
template <class F>
http::Handler bind(std::shared_ptr<buttonsRoutes> routes, F fn) {
  return [routes = std::move(routes), fn](http::ResponseWriter& w, http::Request& r) { ((*routes).*fn)(w, r); };
}

}  // namespace

pages::salescreen::ButtonsHTTP saleScreenButtons(const Deps& deps, const SaleServices& sale, http::ResponseWriter& w,
                                                 http::Request& r, bool edit_mode) {
  std::string locale = l10n::ResolveLocale(w, r);
  std::string mode = deps.ResolvedBrowsingMode(r);
  // An unknown or empty setting still gives a usable grid.
  if (!knownMode(mode)) mode = std::string(pages::salescreen::kModeCategoryTabs);
  pages::salescreen::ButtonsHTTP view{.Store = storeOf(deps, sale)};
  view.View = std::make_shared<lazyButtonsRenderer>(locale);
  view.BrowsingMode = std::move(mode);
  // Worked out for edit and plain requests alike; list refuses edit mode on it.
  view.Granted = canPerform(deps, r, kCatalogManagement);
  view.EditMode = edit_mode;
  // Asked in edit mode only, so a plain grid request is spared the question about the main till.
  view.SyncUnreachable = edit_mode && deps.Links && deps.Links->MainTillUnreachable(r.context());
  view.Cache = deps.SellScreenCache();
  // Moved last, because the renderer above still needed it.
  view.Locale = std::move(locale);
  return view;
}

namespace {
// A count rather than a flag, so overlapping warmings end only with the last one. It is atomic so
// that SaleScreenGridWarming can read it without the mutex.
std::atomic<int> warming{0};
std::mutex warming_mu;
std::condition_variable_any warming_ended;
size_t awaiting = 0;  // under warming_mu
}  // namespace

bool SaleScreenGridWarming() { return warming.load() > 0; }
// Needs no lock: raising the count can never make a waiter's condition true, so no wake-up can be
// lost.
GridWarming::GridWarming() { warming.fetch_add(1); }
GridWarming::~GridWarming() {
  {
    // Lowered under the mutex, or a waiter could test the count, find it above 0, and miss the
    // notification sent just before it falls asleep.
    std::lock_guard lock(warming_mu);
    warming.fetch_sub(1);
  }
  // Wakes all waiters, who test the count again: going from 2 to 1 sends them back to sleep, going
  // from 1 to 0 lets them go.
  warming_ended.notify_all();
}

bool AwaitSaleScreenGrid(const Context& ctx) {
  std::unique_lock lock(warming_mu);
  ++awaiting;
  // Waiting gives up the mutex, which lets the warming lower the count meanwhile. The context is
  // passed along so that a request that ends need not wait for the grid.
  bool ended = WaitUntil(ctx, warming_ended, lock, [] { return warming.load() == 0; });
  --awaiting;
  return ended;
}

// Lets a test see that a request is really waiting before it ends the warming.
size_t SaleScreenGridAwaitersForTest() {
  std::lock_guard lock(warming_mu);
  return awaiting;
}

void WarmSaleScreenGrid(const Context& ctx, const Deps& deps, const SaleServices& sale) {
  if (!deps.Db && !sale.Buttons) return;
  // Lives until the function returns by whichever path, so waiting requests are released even if
  // the loading fails or the context ends. It comes after the early return, which has nothing to
  // wait for.
  GridWarming ending;
  std::string mode = deps.CurrentState().BrowsingMode;
  if (!knownMode(mode)) mode = std::string(pages::salescreen::kModeCategoryTabs);
  // Only the default locale is made ahead; a screen in another language has its grid made on its
  // first request.
  const std::string locale = l10n::DefaultLocale();
  tilegrid::ButtonStore store = storeOf(deps, sale);
  // Category tiles and chips are drawn from counts (the chips' grid from its
  // first page), the other mode from the items: either read once for both
  // renders.
  std::shared_ptr<const GridSource> source;
  std::shared_ptr<const TileSource> tiles;
  if (mode == kModeCategoryTabs || mode == kModeAllFilterChips) {
    // If the counts cannot be loaded, tiles stays null and the renders below go on without it.
    if (auto t = LoadTileSource(ctx, store)) tiles = std::make_shared<const TileSource>(std::move(*t));
  } else {
    source = std::make_shared<const GridSource>(LoadGridSource(ctx, store));
  }
  // The grid depends on whether the user may manage the catalogue, so both forms are made, the
  // plain one first.
  for (bool granted : {false, true}) {
    if (ctx.Done()) return;
    ButtonsHTTP view{.Store = store};
    view.View = std::make_shared<lazyButtonsRenderer>(locale);
    view.BrowsingMode = mode;
    view.Granted = granted;
    view.Cache = deps.SellScreenCache();
    view.Locale = locale;
    view.Source = source;
    view.Tiles = tiles;
    // The second part of the result tells whether the fragment was made. A failure is only worth a
    // warning while the context is live, as a stop in the middle is expected.
    if (!view.ListFragmentIn(ctx).second && !ctx.Done()) {
      logging::L().Warnf("sale screen grid: not made ahead of its first screen");
    }
  }
}

void registerButtonsAPI(auth::Router& router, const Deps& deps, const SaleServices& sale) {
  // Shared by all the handlers below.
  auto routes = std::make_shared<buttonsRoutes>(deps, sale);
  // Open sale screens poll the version every few seconds: not the user's own activity.
  auth::RoutePolicy poll{.background = true};
  router.Handle("GET /ui/buttons", bind(routes, &buttonsRoutes::list), auth::kSignedInRoute);
  router.Handle("GET /ui/buttons/version", bind(routes, &buttonsRoutes::version), poll);
  router.Handle("GET /ui/buttons/category", bind(routes, &buttonsRoutes::category), auth::kSignedInRoute);
  router.Handle("GET /ui/buttons/all/more", bind(routes, &buttonsRoutes::allMore), auth::kSignedInRoute);
  router.Handle("GET /ui/buttons/search", bind(routes, &buttonsRoutes::search), auth::kSignedInRoute);
  // Registered without a method, unlike the reads above.
  router.Handle("/api/buttons/search", bind(routes, &buttonsRoutes::designerSearch), auth::kSignedInRoute);
  // Writes answer POST only (405 with "Allow: POST" otherwise): a link from
  // another site carries the session cookie on a GET.
  router.Handle("POST /api/buttons/reorder", bind(routes, &buttonsRoutes::reorder), auth::kSignedInRoute);
  // The route policy asks for a signed-in user only; the catalogue right is tested by gate inside
  // the handler, so a new write route has to call it as well.
  router.Handle("POST /api/buttons/recategorize", bind(routes, &buttonsRoutes::recategorize), auth::kSignedInRoute);
  router.Handle("POST /api/buttons/add", bind(routes, &buttonsRoutes::add), auth::kSignedInRoute);
  router.Handle("POST /api/buttons/remove", bind(routes, &buttonsRoutes::remove), auth::kSignedInRoute);
  router.Handle("POST /api/buttons/hide", bind(routes, &buttonsRoutes::hide), auth::kSignedInRoute);
  router.Handle("POST /api/buttons/unhide", bind(routes, &buttonsRoutes::unhide), auth::kSignedInRoute);
  router.Handle("POST /api/buttons/unhide-all", bind(routes, &buttonsRoutes::unhideAll), auth::kSignedInRoute);
  router.Handle("POST /api/buttons/remove-from-grid", bind(routes, &buttonsRoutes::removeFromGrid),
                auth::kSignedInRoute);
  // Bound to the same handler as remove-from-grid, so both paths run the same write and leave the
  // same audit action.
  router.Handle("POST /api/buttons/delete-item", bind(routes, &buttonsRoutes::removeFromGrid), auth::kSignedInRoute);
}

}  // namespace cv::pages::salescreen
