/*
 * Removes sample records from the till's database, or turns single ones into the shop's own, and
 * answers each request with an HTML fragment that htmx puts into the page. A bulk removal passes
 * the live-basket check, the right check and the hand-over to a main till, in that order, before
 * the repo deletes, the audit entry is written and the kept rows are listed. The buttons in that
 * list post to the one-row routes, which check the right, then that the record is still sample
 * data, before they hand over or act. The handlers keep a reference to the deps given at
 * registration, so it must outlive the router.
 */
#include "internal/pages/settingscreens/settings_demo.h"

#include <nlohmann/json.hpp>

#include "internal/auth/router.h"
#include "internal/db/db.h"
#include "internal/demo/demo_seed.h"
#include "internal/l10n/request_locale.h"
#include "internal/l10n/translate.h"
#include "internal/logging/logger.h"
#include "internal/pages/catalogsync/catalog_sync.h"
#include "internal/pages/deps.h"
#include "internal/pages/elevation.h"
#include "internal/pages/settings_common.h"
#include "internal/pos/service.h"
#include "platform/http/http.h"
#include "platform/template/template.h"

namespace cv::pages::settingscreens {

namespace {

// The fixed ids of the sample set: items itm001 to itm052, variants var001
// to var012, and three customers.
bool sampleID(std::string_view id, std::string_view prefix, int last) {
  // Exactly three characters must follow the prefix, so "itm0010" is no match, and neither is an
  // empty id. Three digits at most also keep n below 1000.
  if (id.size() != prefix.size() + 3 || !id.starts_with(prefix)) return false;
  int n = 0;
  for (char c : id.substr(prefix.size())) {
    if (c < '0' || c > '9') return false;
    n = n * 10 + (c - '0');
  }
  // With last 52, "itm052" builds 0, 5, 52 and matches; "itm053" is past the end and "itm000" is
  // below the first id.
  return n >= 1 && n <= last;
}

// Whole ids are compared, so a shop customer "cust-0010" is not taken for a sample one.
bool sampleCustomer(std::string_view id) { return id == "cust-001" || id == "cust-002" || id == "cust-003"; }

// One match is enough: the basket's customer, or a line's item or variant. A line with the shop's
// own item and a sample variant therefore counts too.
bool basketHoldsSampleData(const pos::Service& engine) {
  if (sampleCustomer(engine.CustomerID())) return true;
  for (const auto& line : engine.Lines()) {
    if (sampleID(line.ItemID, "itm", 52) || sampleID(line.VariantID, "var", 12)) return true;
  }
  return false;
}

std::string esc(std::string_view s) { return tmpl::HTMLEscapeString(s); }
std::string tr(std::string_view locale, std::string_view key) { return l10n::T(locale, key).str(); }

// The status is 200 for refusals as well, because htmx by default does not swap in the body of an
// error status. The html is written as it is, so callers escape what they put into it.
void answer(http::ResponseWriter& w, std::string_view html) {
  w.header().Set("Content-Type", "text/html; charset=utf-8");
  w.WriteHeader(200);
  w.Write(html).Ignore("the client hung up; there is no one left to answer");
}
// Escapes the text itself, so callers pass plain text, translated or straight from an error.
void failure(http::ResponseWriter& w, std::string_view text) {
  answer(w, "<span class=\"error\">✗ " + esc(text) + "</span>");
}

// The sample set is shop data: a till that follows a main till removes or
// keeps it on the main till (a change here alone would come back with the
// next pull), and its copy follows with the pull. True when dealt with.
bool forwarded(http::ResponseWriter& w, http::Request& r, const Deps& deps, const elevationCheck& check) {
  // The refuser captures nothing and works only on its arguments, so one static instance serves
  // all requests. It drops the int it is given and answers as the other failures here do.
  static const catalogsync::Refuser refuser = [](http::ResponseWriter& w, http::Request& r, int,
                                                 std::string_view key) {
    failure(w, tr(l10n::RequestLocale(r), key));
  };
  return catalogsync::ForwardElevated(w, r, deps, check.ApproverID, refuser);
}

// A reason other than held or edited reads as history. writeKeptDemoItemsHTML chooses the row's
// actions by the returned key, so such a row gets the catalogue link and no removal button.
std::string_view itemReasonKey(std::string_view reason) {
  if (reason == demo::kKeptHeld) return "settings.data.demo_kept_reason_held";
  if (reason == demo::kKeptEdited) return "settings.data.demo_kept_reason_edited";
  return "settings.data.demo_kept_reason_history";
}
std::string_view customerReasonKey(std::string_view reason) {
  if (reason == demo::kKeptHeld) return "settings.data.demo_kept_reason_customer_held";
  if (reason == demo::kKeptTargeted) return "settings.data.demo_kept_reason_customer_targeted";
  return "settings.data.demo_kept_reason_customer_sold";
}
// Anything but edited reads as targeted, which leaves the row without buttons.
std::string_view promoReasonKey(std::string_view reason) {
  if (reason == demo::kKeptEdited) return "settings.data.demo_kept_reason_promo_edited";
  return "settings.data.demo_kept_reason_promo_targeted";
}

// A button of a kept row posting to url; its answer fills the row's slot.
std::string rowButton(std::string_view url, std::string_view slot, std::string_view label, std::string_view confirm) {
  // The target is an attribute selector because "#" plus an id breaks on some characters: a code
  // "A.B" would be read as id A with class B. The button is disabled while its request runs, so a
  // double click does not post twice.
  std::string out = "<button type=\"button\" class=\"btn secondary\" hx-post=\"" + esc(url) +
                    "\" hx-target=\"[id='" + esc(slot) + "']\" hx-swap=\"innerHTML\" hx-disabled-elt=\"this\"";
  if (!confirm.empty()) out += " hx-confirm=\"" + esc(confirm) + "\"";
  return out + ">" + esc(label) + "</button>";
}

// The id must be the slot given to rowButton, or the answer finds no place. The live region lets a
// screen reader announce the answer when it arrives.
std::string messageSlot(std::string_view id) {
  return "<span class=\"muted\" id=\"" + esc(id) + "\" aria-live=\"polite\"></span>";
}

// The intro of a list of kept sample records and the list's opening tag.
void openKeptList(std::string& out, std::string_view locale, std::string_view intro_key) {
  // The list is left open here; the caller adds its rows and the closing tag.
  out += "<p class=\"muted\">" + esc(tr(locale, intro_key)) + "</p><ul class=\"demo-kept-list\">";
}

// "Remove anyway" (confirmed first) and "keep as my own" for the sample
// record at path, a kind of "item" or "promo"; the answer lands in slot.
void writeKeptRowButtons(std::string& out, std::string_view locale, const std::string& path, const std::string& slot,
                         std::string_view kind) {
  // The kind becomes part of the text key: "item" with "keep_own_btn" gives
  // "settings.data.demo_item_keep_own_btn". A new kind needs these texts under its own name.
  auto text = [&](std::string_view what) { return tr(locale, fmt::format("settings.data.demo_{}_{}", kind, what)); };
  out += " " + rowButton(path + "/remove", slot, text("remove_anyway_btn"), text("remove_anyway_confirm"));
  out += " " + rowButton(path + "/keep", slot, text("keep_own_btn"), "");
}

// The success of a one-row action, and the row's buttons disabled so it is
// not acted on twice.
void rowDone(http::ResponseWriter& w, std::string_view message, std::string_view row_class) {
  // The script runs once the answer is in the slot, climbs from there to the row and disables its
  // buttons. row_class goes into the script unescaped, so it must be a plain class name, the same
  // one the list gives its rows.
  answer(w, "<span>✓ " + esc(message) +
                "</span><script>(function(s){var r=s.closest('." + std::string(row_class) +
                "');if(r)r.querySelectorAll('button').forEach(function(b){b.disabled=true;});})"
                "(document.currentScript);</script>");
}

void removeAll(http::ResponseWriter& w, http::Request& r, const Deps& deps) {
  std::string locale = l10n::RequestLocale(r);
  // A sale in progress still refers to these records, so a basket holding one stops the removal
  // before a PIN is asked for.
  std::string busy = demoDataInLiveBasket(deps.Engine, deps.KioskEngine);
  if (busy == "kiosk") return failure(w, tr(locale, "settings.data.demo_in_basket_kiosk"));
  if (busy == "cashier") return failure(w, tr(locale, "settings.data.demo_in_basket_cashier"));
  elevationCheck check = checkOrElevate(deps, r, "settings", r.form().Get(kOverridePINField));
  if (check.Outcome == elevationOutcome::kRefused) {
    return renderElevationPrompt(w, r, "/api/settings/remove-demo-catalogue", "#demo-remove-msg",
                                 tr(locale, "elevation.summary.remove_demo_data"), {}, check);
  }
  // Comes after the right check because the approver's id goes along, and before the first delete
  // because a forwarded request must change nothing here.
  if (forwarded(w, r, deps, check)) return;
  const Context& ctx = r.context();
  demo::DemoSeedRepo repo;
  auto items = repo.RemoveDemoCatalogue(ctx, *deps.Db);
  if (!items) return failure(w, items.error().message());
  auto rest = repo.RemoveDemoCustomersPromos(ctx, *deps.Db);
  if (!rest) return failure(w, rest.error().message());

  // Each starts as an explicit array: a default json value is null, and an audit entry with
  // nothing kept should read [].
  nlohmann::json kept_items = nlohmann::json::array(), kept_customers = nlohmann::json::array(),
                 kept_promos = nlohmann::json::array();
  for (const auto& k : items->Kept) kept_items.push_back(nlohmann::json{{"id", k.ID}, {"reason", k.Reason}});
  for (const auto& k : rest->KeptCustomers) kept_customers.push_back(nlohmann::json{{"id", k.ID}, {"reason", k.Reason}});
  for (const auto& k : rest->KeptPromos) kept_promos.push_back(nlohmann::json{{"code", k.Code}, {"reason", k.Reason}});
  // Items, customers and promotions are counted together; 40 items and 6 others show as 46. The
  // audit entry also keeps the two parts apart.
  int64_t removed = items->Removed + rest->Removed;
  size_t kept = items->Kept.size() + rest->KeptCustomers.size() + rest->KeptPromos.size();
  // The entity id is "-" because the entry stands for the whole set, not for one record.
  settingsAudit(r, deps, check, "demo_data", "-", "demo_data_removed",
                {{"removed", removed},
                 {"kept", kept},
                 {"removed_items", items->Removed},
                 {"kept_items", kept_items},
                 {"removed_customers_promos", rest->Removed},
                 {"kept_customers", kept_customers},
                 {"kept_promos", kept_promos}});
  std::string out =
      "<span>✓ " + esc(l10n::TM(locale, "settings.data.demo_removed", {{"count", msgfmt::Value(removed)}})) +
      "</span>";
  // Each writer adds nothing for an empty list, so when nothing was kept the answer is the success
  // line alone.
  writeKeptDemoItemsHTML(out, locale, items->Kept);
  writeKeptDemoCustomersHTML(out, locale, rest->KeptCustomers);
  writeKeptDemoPromosHTML(out, locale, rest->KeptPromos);
  answer(w, out);
}

// One kept row, removed anyway or kept as the shop's own.
struct rowAction {
  // True for a promotion code, false for an item; it picks the path value, the texts and the repo
  // calls.
  bool promo;
  // True deletes the record, false leaves it in place and takes away its sample mark.
  bool remove;
};

// Serves the four one-row routes, which differ only in the two flags of the action.
void oneRow(http::ResponseWriter& w, http::Request& r, const Deps& deps, rowAction a) {
  std::string locale = l10n::RequestLocale(r);
  const Context& ctx = r.context();
  // The names must match the placeholders in the patterns of registerDemoSettings.
  std::string ref(r.PathValue(a.promo ? "code" : "id"));
  std::string_view kind = a.promo ? "promo" : "item";
  std::string not_found = fmt::format("settings.data.demo_{}_not_found", kind);
  // The right comes first: who may not change the shop's data learns nothing of its rows.
  std::string verb = a.remove ? "remove" : "keep";
  std::string url = fmt::format("/api/settings/demo-{}/{}/{}", kind, ref, verb);
  elevationCheck check = checkOrElevate(deps, r, "settings", r.form().Get(kOverridePINField));
  if (check.Outcome == elevationOutcome::kRefused) {
    // For item itm003 the target is "[id='demo-item-msg-itm003']", the slot that
    // writeKeptDemoItemsHTML gave the row. The two spellings must change together.
    return renderElevationPrompt(w, r, url, fmt::format("[id='demo-{}-msg-{}']", kind, ref),
                                 l10n::Tf(locale, fmt::format("elevation.summary.{}_demo_{}", verb, kind), ref), {},
                                 check);
  }
  demo::DemoSeedRepo repo;
  auto sample = a.promo ? repo.IsSamplePromo(ctx, *deps.Db, ref) : repo.IsSampleItem(ctx, *deps.Db, ref);
  if (!sample) {
    logging::L().Errorf("settings: demo {} {} {}: {}", kind, verb, ref, sample.error());
    return failure(w, tr(locale, "common.error.server"));
  }
  // Also the answer for a sample row already kept as the shop's own, since keeping takes its mark
  // away.
  if (!*sample) return failure(w, tr(locale, not_found));
  if (forwarded(w, r, deps, check)) return;
  Status st = a.promo ? (a.remove ? repo.RemoveDemoPromo(ctx, *deps.Db, ref) : repo.KeepDemoPromoAsOwn(ctx, *deps.Db, ref))
                      : (a.remove ? repo.RemoveDemoItem(ctx, *deps.Db, ref) : repo.KeepDemoItemAsOwn(ctx, *deps.Db, ref));
  // The row can change between the sample check above and this call, so not found is handled a
  // second time, and an item held or sold meanwhile is still refused.
  if (!st) {
    const Error& err = st.error();
    if (Is(err, demo::ErrDemoItemNotFound) || Is(err, demo::ErrDemoPromoNotFound)) {
      return failure(w, tr(locale, not_found));
    }
    if (Is(err, demo::ErrDemoItemHasTrading)) return failure(w, tr(locale, "settings.data.demo_item_has_history"));
    if (Is(err, demo::ErrDemoPromoTargeted)) return failure(w, tr(locale, "settings.data.demo_promo_targeted"));
    // An unexpected error goes to the log in full, while the user sees only the general message.
    logging::L().Errorf("settings: demo {} {} {}: {}", kind, verb, ref, err);
    return failure(w, tr(locale, "common.error.server"));
  }
  std::string action = a.promo ? (a.remove ? "demo_promo_removed" : "demo_promo_kept_as_own")
                               : (a.remove ? "demo_item_removed" : "demo_item_kept_as_own");
  settingsAudit(r, deps, check, "demo_data", ref, action, nullptr);
  std::string done = fmt::format("settings.data.demo_{}_{}", kind, a.remove ? "removed" : "kept");
  // The class has to be the one on the row's list element, or the script finds no buttons to
  // disable.
  rowDone(w, tr(locale, done), a.promo ? "demo-kept-promo" : "demo-kept-item");
}

}  // namespace

// removeAll compares the result with these exact words, so a new one needs its own refusal there.
std::string demoDataInLiveBasket(const std::shared_ptr<pos::Service>& reg, const std::shared_ptr<pos::Service>& kiosk) {
  if (reg && basketHoldsSampleData(*reg)) return "cashier";
  if (kiosk && basketHoldsSampleData(*kiosk)) return "kiosk";
  return {};
}

void writeKeptDemoItemsHTML(std::string& out, std::string_view locale, std::span<const demo::KeptDemoItem> kept) {
  if (kept.empty()) return;
  openKeptList(out, locale, "settings.data.demo_kept_list_intro");
  for (const auto& k : kept) {
    std::string slot = "demo-item-msg-" + k.ID;
    std::string_view reason = itemReasonKey(k.Reason);
    out += "<li class=\"demo-kept-item\" data-item-id=\"" + esc(k.ID) + "\"><strong>" + esc(k.Name) +
           "</strong> <span class=\"muted\">(" + esc(k.SKU) + ")</span> — " + esc(tr(locale, reason));
    // History offers only the way to the catalogue, edited offers both buttons, and held offers
    // nothing but the reason.
    if (reason == "settings.data.demo_kept_reason_history") {
      out += " <a class=\"btn secondary\" href=\"/catalog\">" + esc(tr(locale, "settings.data.demo_go_to_catalog_btn")) +
             "</a>";
    } else if (reason == "settings.data.demo_kept_reason_edited") {
      writeKeptRowButtons(out, locale, "/api/settings/demo-item/" + k.ID, slot, "item");
    }
    out += " " + messageSlot(slot) + "</li>";
  }
  out += "</ul>";
}

// Kept customers have no one-row routes, so their rows carry neither buttons nor a message slot.
void writeKeptDemoCustomersHTML(std::string& out, std::string_view locale,
                                std::span<const demo::KeptDemoCustomer> kept) {
  if (kept.empty()) return;
  openKeptList(out, locale, "settings.data.demo_kept_customers_intro");
  for (const auto& k : kept) {
    out += "<li class=\"demo-kept-customer\" data-customer-id=\"" + esc(k.ID) + "\"><strong>" + esc(k.Name) +
           "</strong> — " + esc(tr(locale, customerReasonKey(k.Reason))) + "</li>";
  }
  out += "</ul>";
}

void writeKeptDemoPromosHTML(std::string& out, std::string_view locale, std::span<const demo::KeptDemoPromo> kept) {
  if (kept.empty()) return;
  openKeptList(out, locale, "settings.data.demo_kept_promos_intro");
  for (const auto& k : kept) {
    std::string slot = "demo-promo-msg-" + k.Code;
    std::string_view reason = promoReasonKey(k.Reason);
    out += "<li class=\"demo-kept-promo\" data-promo-code=\"" + esc(k.Code) + "\"><strong>" + esc(k.Code) +
           "</strong> <span class=\"muted\">(" + esc(k.Description) + ")</span> — " + esc(tr(locale, reason));
    // Only an edited code can be acted on here; a targeted one would be refused by the removal
    // anyway.
    if (reason == "settings.data.demo_kept_reason_promo_edited") {
      writeKeptRowButtons(out, locale, "/api/settings/demo-promo/" + k.Code, slot, "promo");
    }
    out += " " + messageSlot(slot) + "</li>";
  }
  out += "</ul>";
}

void registerDemoSettings(auth::Router& router, const Deps& deps) {
  // Being signed in is enough to reach a route; the "settings" right is checked inside the
  // handlers, so that a refusal can show the PIN prompt.
  auto handle = [&router, &deps](std::string pattern, std::function<void(http::ResponseWriter&, http::Request&)> h) {
    router.Handle(
        "POST " + pattern,
        [h](http::ResponseWriter& w, http::Request& r) {
          // Must run before the handler, which reads the PIN from the form.
          r.ParseForm().Ignore(
              "a body that does not parse reads as an empty form, which the checks below treat as missing");
          h(w, r);
        },
        auth::kSignedInRoute);
  };
  handle("/api/settings/remove-demo-catalogue",
         [&deps](http::ResponseWriter& w, http::Request& r) { removeAll(w, r, deps); });
  // Gives four routes, from "/api/settings/demo-item/{id}/remove" to
  // "/api/settings/demo-promo/{code}/keep". The flags are captured by value because the loop
  // variables are gone when a request comes.
  for (bool promo : {false, true}) {
    for (bool remove : {true, false}) {
      std::string pattern = promo ? "/api/settings/demo-promo/{code}/" : "/api/settings/demo-item/{id}/";
      handle(pattern + (remove ? "remove" : "keep"), [&deps, promo, remove](http::ResponseWriter& w, http::Request& r) {
        oneRow(w, r, deps, {promo, remove});
      });
    }
  }
}

}  // namespace cv::pages::settingscreens
