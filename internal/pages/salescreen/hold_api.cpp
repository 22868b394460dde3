/*
 * Parks the basket, brings parked orders back and draws the strip that lists them. A resume has
 * two stages. First one of two takers, chosen by whether this till has a sync target, takes the
 * order off the held list and parks what is in the basket. Then resumeHeldSale restores the
 * snapshot on the engine's basket and moves the table claim. The taker answers either a final
 * outcome or the taken order, so the second stage runs only with an order in hand. After a success
 * the handlers send "held-changed", on which the strip fetches itself again.
 */
#include "internal/pages/salescreen/hold_api.h"

#include <fmt/format.h>

#include <chrono>
#include <optional>
#include <set>
#include <variant>

#include <nlohmann/json.hpp>

#include "internal/auth/router.h"
#include "internal/base/text.h"
#include "internal/catalog/catalog_repo.h"
#include "internal/clock/clock.h"
#include "internal/db/db.h"
#include "internal/heldsales/held_sales_repo.h"
#include "internal/l10n/currency.h"
#include "internal/l10n/numbers.h"
#include "internal/l10n/request_locale.h"
#include "internal/l10n/translate.h"
#include "internal/iconid/icon_library.h"
#include "internal/logging/logger.h"
#include "internal/pages/deps.h"
#include "internal/pages/errors.h"
#include "internal/pages/signing/fiscal_sign.h"
#include "internal/pages/salescreen/pos_api.h"
#include "internal/pages/salescreen/pos_internal.h"
#include "internal/pages/checkout/basket_park.h"
#include "internal/pages/checkout/held_sale_proxy.h"
#include "internal/pages/checkout/table_claims.h"
#include "internal/pages/checkout/tender_abandon.h"
#include "internal/pages/selforder/counter_order.h"
#include "internal/render/icons.h"
#include "internal/pos/hold.h"
#include "internal/pos/service.h"
#include "internal/tables/tables_repo.h"
#include "platform/http/http.h"
#include "platform/template/template.h"

namespace cv::pages::salescreen {

namespace {

// The strip hands the table lookup the present time less this span as its cut-off: drawn at
// 14:05:09, it passes 14:03:09.
constexpr std::chrono::seconds kTableLiveness{120};

// Trimmed and lowercased before the compare, so " ON " counts as set. An empty value or other
// text, "2" for instance, reads as not set.
bool formFlag(std::string_view v) {
  std::string s = ToLowerASCII(TrimSpace(v));
  return s == "1" || s == "on" || s == "yes" || s == "true";
}

// The held sale back where a failed resume took it from.
void giveBack(const Context& ctx, const Deps& deps, const heldsales::HeldSalesRepo& held,
              const heldsales::HeldSale& h) {
  checkout::heldSaleGiveBack(ctx, deps, held, h)
      .Ignore("logged where it failed; the resume answers its own outcome either way");
}

// Line pictures as the catalogue has them now: a held sale may be resumed
// days after its pictures changed.
void refreshHeldLinePhotos(const Context& ctx, const Deps& deps, pos::BasketSnapshot& snap) {
  // The ids are collected once each, in the order of the lines, so an item on several lines is
  // looked up once. Lines without an item id have nothing in the catalogue and are passed over
  // here and again below.
  std::vector<std::string> ids;
  std::set<std::string, std::less<>> seen;
  for (const auto& l : snap.Lines) {
    if (!l.ItemID.empty() && seen.insert(l.ItemID).second) ids.push_back(l.ItemID);
  }
  if (ids.empty()) return;
  catalog::CatalogRepo catalog;
  auto thumbs = catalog.ItemThumbnailsFor(ctx, *deps.Db, ids);
  // Without the thumbnails the lines keep the pictures stored in the snapshot: a failed lookup
  // must not stop the resume. Missing icons, by contrast, still let the thumbnails through.
  if (!thumbs) {
    logging::L().Errorf("resume: refresh held line photos: {}", thumbs.error());
    return;
  }
  auto icons = catalog.ItemIcons(ctx, *deps.Db);
  if (!icons) logging::L().Errorf("resume: refresh held line icons: {}", icons.error());
  for (auto& l : snap.Lines) {
    if (l.ItemID.empty()) continue;
    auto t = thumbs->find(l.ItemID);
    std::string thumb = t == thumbs->end() ? std::string() : t->second;
    // With the icons unknown, an empty thumbnail does not prove that the item has no picture, so
    // the stored one stays. Once both lookups have worked, the stored picture is overwritten even
    // when both values are empty.
    if (!icons && thumb.empty()) continue;
    std::string icon;
    if (icons) {
      if (auto i = icons->find(l.ItemID); i != icons->end()) icon = i->second;
    }
    l.ImageURL = iconid::ShownPicture(thumb, icon);
  }
}

// The JSON goes inside a double-quoted attribute, so its own quotes have to be escaped:
// {"id":"h-eat"} is written as {&#34;id&#34;:&#34;h-eat&#34;}.
std::string hxVals(const nlohmann::json& j) { return tmpl::HTMLEscapeString(j.dump()); }

}  // namespace

// The hold and resume handlers ask for this after their own work has succeeded and show it in
// place of the success toast. No key means that there is nothing to tell.
std::optional<std::string> takeAbandonToast(const Deps& deps, std::string_view locale) {
  auto key = checkout::abandonToastKey(deps.Engine.get());
  if (!key) return std::nullopt;
  return l10n::T(locale, *key).str();
}

std::string cutToChars(std::string_view text, size_t max_chars) {
  // DecodeRune moves i past one character, so i rests on a character boundary. For 63 times "a",
  // then "éé" and five "z", a limit of 64 stops at byte 65, just after the first two-byte "é". A
  // shorter text comes back whole.
  size_t i = 0;
  for (size_t n = 0; n < max_chars && i < text.size(); ++n) (void)DecodeRune(text, i);  // only the position
  return std::string(text.substr(0, i));
}

heldTableEligibility heldSaleTableEligibility(std::string_view payload) {
  auto snap = pos::UnmarshalSnapshot(payload);
  if (!snap) {
    logging::L().Warnf("heldSaleMayHaveTable: decode held sale payload: {}", snap.error());
    return {false, false};
  }
  // With no lines to judge by, the basket's own type decides. An empty type is not takeaway, so
  // such a sale may sit at a table.
  if (snap->Lines.empty()) return {snap->OrderType != pos::kTakeaway, true};
  // One line with its own order type is enough for the basket's type to be ignored on all lines. A
  // line without a type then counts as eat-in: in a takeaway basket with A marked takeaway and B
  // unmarked, B compares as empty and the answer is that a table is allowed.
  bool typed = false;
  for (const auto& l : snap->Lines) typed = typed || !l.OrderType.empty();
  for (const auto& l : snap->Lines) {
    std::string_view type = typed ? std::string_view(l.OrderType) : std::string_view(snap->OrderType);
    if (type != pos::kTakeaway) return {true, true};
  }
  return {false, true};
}

namespace {

// The order a resume took, and whether the sale in progress was parked.
struct takenOrder {
  heldsales::HeldSale row;
  pos::BasketSnapshot snap;
  bool claimed = false;  // taken out of the shop's list
  // Decides between the answers kParkedAndResumed and kResumed, and so which toast the cashier
  // sees.
  bool parked = false;
};
using taking = std::variant<resumeOutcome, takenOrder>;

// On a main or single till: the claim of the order and the park of the sale
// in progress are one transaction, so a store that cannot take the one
// takes neither and loses no held sale. An order that cannot be restored,
// or is the one already in the basket, is never taken.
Result<taking> takeHere(const Context& ctx, const Deps& deps, const SaleServices& sale,
                        const heldsales::HeldSalesRepo& held, std::string_view id, std::string_view locale) {
  pos::Service& basket = *deps.Engine;
  // The returns before the commit rely on this scope being dropped uncommitted: that is what
  // leaves an already claimed order on the held list.
  auto tx = db::TxScope::Begin(ctx, *deps.Db);
  if (!tx) return Fail(Wrap(tx.error(), fmt::format("resume {}: begin", id)));
  auto claim = held.ClaimAndTombstone(ctx, *tx, id, "");
  if (!claim) return Fail(Wrap(claim.error(), fmt::format("resume {}: take the held sale", id)));
  // The store answered but had no such order to give. That is a normal outcome for the cashier,
  // unlike a store error, which is passed up so that a full disk can be named.
  if (!claim->Claimed) return taking(resumeOutcome::kNotFound);
  takenOrder taken{.row = claim->Sale, .claimed = true};
  auto snap = pos::UnmarshalSnapshot(taken.row.Payload);
  if (!snap) {
    logging::L().Errorf("resume {}: decode held sale payload: {}", id, snap.error());
    return taking(resumeOutcome::kFailed);
  }
  // A copy parked under the id of the order in the basket stays held.
  if (basket.HeldOrigin().ID == id) return taking(resumeOutcome::kResumed);
  taken.snap = std::move(*snap);
  std::optional<checkout::basketPark> park;
  if (basket.HasItemsOrByHand()) {
    park = checkout::prepareBasketPark(deps, "", locale, true);
    // Written in the claim's transaction. If this insert fails, the claim and its tombstone are
    // undone with it, and the basket has not been touched yet.
    if (auto st = checkout::heldSaleWriteHere(ctx, *tx, held, park->local_only, park->row); !st) {
      return Fail(Wrap(st.error(), fmt::format("resume {}: park the sale in progress", id)));
    }
  }
  // The commit comes before finishBasketPark, so the park is finished only once its row is stored.
  // If the commit fails, the sale in progress is still in the basket.
  if (auto st = tx->Commit(); !st) return Fail(Wrap(st.error(), fmt::format("resume {}: commit", id)));
  if (park) {
    checkout::finishBasketPark(ctx, deps, sale, *park, false);
    taken.parked = true;
  }
  return taking(std::move(taken));
}

// On a till that follows a main till: the order is taken on the main till
// (or from this till's copy while it is away), then the sale in progress is
// parked; a park that fails gives the order back.
Result<taking> takeFromMain(const Context& ctx, const Deps& deps, const SaleServices& sale,
                            const heldsales::HeldSalesRepo& held, std::string_view id, std::string_view locale) {
  pos::Service& basket = *deps.Engine;
  checkout::heldClaim claim = checkout::heldSaleClaimForResume(ctx, deps, held, id);
  if (claim.error) return Fail(Wrap(*claim.error, fmt::format("resume {}: take the held sale", id)));
  if (!claim.ok) return taking(resumeOutcome::kNotFound);
  // Only a warning: the resume goes on, because a cashier whose main till does not answer still
  // has to serve the customer.
  if (claim.maybe_elsewhere) {
    logging::L().Warnf("resume {}: the main till is away — resumed from this till's copy; the order may also be open "
                       "on another till",
                       id);
  }
  takenOrder taken{.row = claim.sale, .claimed = claim.claimed};
  auto snap = pos::UnmarshalSnapshot(taken.row.Payload);
  if (!snap) {
    logging::L().Errorf("resume {}: decode held sale payload: {}", id, snap.error());
    // The claim may have been made on another till, out of reach of a local transaction, so it is
    // undone by an explicit give-back on each path that stops after it.
    giveBack(ctx, deps, held, taken.row);
    return taking(resumeOutcome::kFailed);
  }
  // The order asked for is already the one in the basket. The copy just claimed goes back, and the
  // answer is a plain success with the basket unchanged.
  if (basket.HeldOrigin().ID == id) {
    giveBack(ctx, deps, held, taken.row);
    return taking(resumeOutcome::kResumed);
  }
  taken.snap = std::move(*snap);
  if (basket.HasItemsOrByHand()) {
    if (auto st = parkCurrentBasket(ctx, deps, sale, held, "", locale, true, false); !st) {
      logging::L().Errorf("resume {}: park the sale in progress: {}", id, st.error());
      // The order is back where it was: the park's own failure is the answer.
      if (checkout::heldSaleGiveBack(ctx, deps, held, taken.row)) {
        // With the order back on the list, the park's own error can be reported, which lets the
        // handler name a full disk.
        return Fail(Wrap(st.error(), fmt::format("resume {}: park the sale in progress", id)));
      }
      // Here the give-back failed as well, so the park's error alone would not tell the whole
      // outcome. The general failure is answered instead.
      return taking(resumeOutcome::kFailed);
    }
    taken.parked = true;
  }
  return taking(std::move(taken));
}

}  // namespace

// Whatever can refuse the resume comes before RestoreHeld. After it the order is in the basket, so
// trouble with a table claim or with the tombstone is logged and the answer remains a success.
Result<resumeOutcome> resumeHeldSale(const Context& ctx, const Deps& deps, const SaleServices& sale,
                                     const heldsales::HeldSalesRepo& held, std::string_view id,
                                     std::string_view locale) {
  if (id.empty()) return resumeOutcome::kNotFound;
  pos::Service& basket = *deps.Engine;
  // The sale in progress would be parked without its payment: nothing is taken.
  if (basket.HeldOnOpenPayment()) return Fail(checkout::ErrParkPaymentHeld);
  // A payload that cannot be restored is never taken: taking it and giving
  // it back would lose it whenever the give-back fails.
  if (auto local = held.Get(ctx, *deps.Db, id); local && local->Found && !pos::UnmarshalSnapshot(local->Sale.Payload)) {
    // This check reads the local store only. A failed read or an order unknown here passes on to
    // the takers, which decode the payload again after the claim.
    logging::L().Errorf("resume {}: decode held sale payload: {}", id,
                        pos::UnmarshalSnapshot(local->Sale.Payload).error());
    return resumeOutcome::kFailed;
  }
  // Read once, so the choice of taker and the later tombstone agree even if the setting changes
  // during the resume.
  const bool follows = deps.SyncTarget(ctx).has_value();
  auto took = follows ? takeFromMain(ctx, deps, sale, held, id, locale) : takeHere(ctx, deps, sale, held, id, locale);
  if (!took) return Fail(took.error());
  if (const auto* outcome = std::get_if<resumeOutcome>(&*took)) return *outcome;
  takenOrder& taken = std::get<takenOrder>(*took);
  const heldsales::HeldSale& row = taken.row;
  pos::BasketSnapshot& snap = taken.snap;
  // The row's table replaces the one in the snapshot, because a parked order can be moved to
  // another table without its payload being the place to look.
  snap.TableID = row.TableID;
  snap.TableLabel.clear();
  if (!row.TableID.empty()) {
    auto t = tables::TablesRepo().GetTable(ctx, *deps.Db, row.TableID);
    // A table that cannot be read or no longer exists is named by its id, so the basket still
    // shows that it sits somewhere.
    snap.TableLabel = t && t->Found ? t->T.Label : row.TableID;
  }
  refreshHeldLinePhotos(ctx, deps, snap);
  // Read before RestoreHeld replaces the basket's table. Comparing it with the value afterwards
  // tells which claim to make and which to drop.
  std::string before = basket.TableID();
  basket.RestoreHeld(row.ID, row.Label, row.CreatedAt, taken.claimed, row.PrimarySynced, snap);
  std::string after = basket.TableID();
  // An order at no table, or at the table the basket already had, needs no new claim. A claim that
  // fails does not take the order out of the basket again.
  if (!after.empty() && after != before) {
    auto c = checkout::claimTableWriteThrough(ctx, deps, after, false);
    if (!c || !*c) {
      logging::L().Errorf("resume {}: re-claim table {} failed (claimed={}): {}", id, after, c.value_or(false),
                          c ? std::string("<nil>") : c.error().message());
    }
  }
  // Released only when the table changed. When both are the same, a release would drop the claim
  // that the restored order now sits on.
  if (before != after) checkout::releaseTableClaimWriteThrough(ctx, deps, before);
  // The claim already took the row; this drops a copy parked meanwhile and
  // remembers that this till took the order, so a stale list here cannot
  // take it a second time. Here alone the claim's transaction did both.
  if (follows) {
    if (auto st = held.DeleteAndTombstone(ctx, *deps.Db, id, ""); !st) {
      logging::L().Errorf("resume {}: record the order as taken here: {}", id, st.error());
    }
  }
  heldSalesChanged(deps);
  return taken.parked ? resumeOutcome::kParkedAndResumed : resumeOutcome::kResumed;
}

// The two translations are chained: the first handles the labels of parked sales, the second those
// of counter orders. A label that neither recognises, such as a typed name, passes through
// unchanged.
std::string heldLabelShown(std::string_view label, std::string_view locale) {
  return selforder::counterOrderLabelAgainIn(checkout::heldLabelIn(label, locale), locale);
}

// The outer div is written even when nothing is held or the list cannot be read. It carries the
// trigger that fetches the strip, so without it the strip could not come back after the next park.
void renderHeldStrip(const Deps& deps, http::ResponseWriter& w, http::Request& r, std::string_view notice,
                     std::string_view level) {
  std::string locale = l10n::ResolveLocale(w, r);
  const Context& ctx = r.context();
  auto esc = [](std::string_view s) { return tmpl::HTMLEscapeString(s); };
  std::string out =
      R"(<div id="held-sales" class="held-strip held-sales-strip" hx-get="/ui/held" hx-trigger="held-changed from:body" hx-swap="outerHTML" data-testid="held-sales">)";
  if (!notice.empty()) {
    // The level becomes a CSS class and picks the ARIA role, so a value other than "error" or
    // "success" is turned into "info".
    std::string lv = level == "error" || level == "success" ? std::string(level) : std::string("info");
    out += fmt::format(
        R"(<div id="toast-message" class="pos-notice {}" role="{}"><span class="notice-text">{}</span>)"
        R"(<button type="button" class="notice-dismiss" aria-label="{}">✕</button></div>)",
        lv, lv == "error" ? "alert" : "status", esc(notice), esc(l10n::T(locale, "notice.dismiss").str()));
  }
  auto list = heldsales::HeldSalesRepo().List(ctx, *deps.Db);
  if (!list) logging::L().Errorf("held strip: {}", list.error());
  if (list && !list->empty()) {
    // Left empty when the tables cannot be read. The chips are still drawn and can be resumed,
    // only without table names and move buttons.
    std::optional<std::vector<tables::TableWithState>> states;
    if (auto s = checkout::tablesWithStateForDisplay(ctx, deps, clock::Now() - kTableLiveness)) {
      states = std::move(*s);
    } else {
      logging::L().Errorf("held strip: tables: {}", s.error());
    }
    out += fmt::format(R"(<span class="held-title">{}</span>)", esc(l10n::T(locale, "hold.strip.title").str()));
    for (const auto& h : *list) {
      std::string table;
      if (!h.TableID.empty() && states) {
        // Starts as the id and is replaced only by the label of an enabled table, so a sale at a
        // retired table still shows where it was.
        std::string name = h.TableID;
        for (const auto& s : *states) {
          if (s.T.ID == h.TableID && s.T.Enabled) name = s.T.Label;
        }
        table = fmt::format(R"( <span class="held-chip-table"><bdi>{}</bdi></span>)", esc(name));
      }
      const std::string label = heldLabelShown(h.Label, locale);
      // The label above its count of items (as the basket and the open
      // orders count them) and total, so a chip is narrow enough to share
      // the row with the parked-orders button; a long label ends in an
      // ellipsis and reads whole as the chip's title.
      out += fmt::format(
          R"(<span class="held-item"><button type="button" class="btn secondary held-chip" hx-post="/api/pos/resume" )"
          R"(hx-vals="{}" hx-target="#basket" hx-swap="outerHTML" title="{}" data-testid="held-chip"><bdi class="held-label">{}</bdi><span class="held-sep"> · </span><span class="held-meta">{} ×<span class="held-sep"> · </span>{}{}</span></button>)",
          hxVals({{"id", h.ID}}), esc(label), esc(label),
          esc(l10n::FormatQty(locale, static_cast<double>(pos::HeldItemCount(h.Payload, h.LineCount)))),
          esc(l10n::FormatMoneyDisplay(h.TotalMinor, locale)), table);
      if (states && heldSaleTableEligibility(h.Payload).may_have_table) {
        std::string options;
        for (const auto& s : *states) {
          // Offers only tables that are enabled and free, and not the one where the sale already
          // sits. If none is left, the move button is not drawn at all.
          if (!s.T.Enabled || s.Occupied || s.T.ID == h.TableID) continue;
          options += fmt::format(
              R"(<button type="button" class="btn secondary held-move-option" hx-post="/api/pos/held/table" )"
              R"(hx-vals="{}" hx-target="#held-sales" hx-swap="outerHTML">{}</button>)",
              hxVals({{"id", h.ID}, {"table_id", s.T.ID}}), esc(s.T.Label));
        }
        if (!options.empty()) {
          // A table button beside the chip, named in its title: the row keeps
          // its room for the chips.
          const std::string move = esc(l10n::T(locale, "basket.table.move").str());
          out += fmt::format(
              R"(<details class="held-move"><summary class="btn secondary" aria-label="{}" title="{}">{}</summary>)"
              R"(<div class="held-move-options">{}</div></details>)",
              move, move, render::Icon("utensils-crossed").text, options);
        }
      }
      out += "</span>";
    }
  }
  out += "</div>";
  w.header().Set("Content-Type", "text/html; charset=utf-8");
  // The strip shows a list that changes with each park and resume. A cached copy would offer sales
  // that have already been taken.
  w.header().Set("Cache-Control", "no-store");
  w.WriteHeader(200);
  w.Write(out).Ignore("the client hung up; there is no one left to answer");
}

void registerHoldAPI(auth::Router& router, const Deps& deps, const SaleServices& sale) {
  // A park or resume drops the basket's tender: its card money goes back.
  checkout::wireAbandonedTenderReversal(&deps, sale);
  // Captured by value in the hold and resume handlers, so it lives as long as they do. deps and
  // sale are captured by reference and must outlive the router.
  auto held = std::make_shared<heldsales::HeldSalesRepo>();
  router.Handle(
      "POST /api/pos/hold",
      abandonOp(deps,
                [&deps, &sale, held](http::ResponseWriter& w, http::Request& r) {
                  r.ParseForm().Ignore(
                      "a body that does not parse reads as an empty form, which the checks below treat as missing");
                  std::string locale = l10n::ResolveLocale(w, r);
                  pos::Service& basket = *deps.Engine;
                  auto say = [&](std::string_view key, std::string_view level) {
                    writeBasketToast(w, r, basket.Basket(), l10n::T(locale, key).str(), level);
                  };
                  if (!basket.HasItemsOrByHand()) return say("hold.error.empty", "error");
                  // Trimmed before the cut, so spaces typed in front do not use up the 64
                  // characters.
                  std::string label = cutToChars(TrimSpace(r.FormValue("label")), kHeldLabelMaxChars);
                  // offline_override wins whenever it is present, even with an empty value:
                  // offline_override=0 with offline=1 parks as online.
                  bool offline = r.form().Has("offline_override") ? formFlag(r.FormValue("offline_override"))
                                                                  : formFlag(r.FormValue("offline"));
                  if (auto st = parkCurrentBasket(r.context(), deps, sale, *held, label, locale, false, offline); !st) {
                    // The specific refusals come first: a basket held on an open card payment,
                    // then a full disk. Only what is left gets the general text, and only that is
                    // logged here.
                    if (Is(st.error(), checkout::ErrParkPaymentHeld)) return writeParkRefused(w, r, basket);
                    if (answerIfNoSpace(w, r, st.error(), "hold")) return;
                    logging::L().Errorf("hold: {}", st.error());
                    return say("hold.error.failed", "error");
                  }
                  // Set before the body is written, as headers must be. The failing paths return
                  // earlier and do not send it, since the held list has not changed for them.
                  w.header().Set("HX-Trigger", "held-changed");
                  // The sale is held at this point. The error level concerns the card payment that
                  // went with the dropped tender, and the one toast is given to that.
                  if (auto abandoned = takeAbandonToast(deps, locale)) {
                    return writeBasketToast(w, r, basket.Basket(), *abandoned, "error");
                  }
                  say("hold.toast.held", "success");
                }),
      auth::kSignedInRoute);
  router.Handle(
      "POST /api/pos/resume",
      abandonOp(deps,
                [&deps, &sale, held](http::ResponseWriter& w, http::Request& r) {
                  r.ParseForm().Ignore(
                      "a body that does not parse reads as an empty form, which the checks below treat as missing");
                  std::string locale = l10n::ResolveLocale(w, r);
                  pos::Service& basket = *deps.Engine;
                  auto resumed =
                      resumeHeldSale(r.context(), deps, sale, *held, TrimSpace(r.FormValue("id")), locale);
                  auto say = [&](std::string_view key, std::string_view level) {
                    writeBasketToast(w, r, basket.Basket(), l10n::T(locale, key).str(), level);
                  };
                  if (!resumed) {
                    if (Is(resumed.error(), checkout::ErrParkPaymentHeld)) return writeParkRefused(w, r, basket);
                    if (answerIfNoSpace(w, r, resumed.error(), "resume")) return;
                    logging::L().Errorf("{}", resumed.error());
                    return say("hold.error.failed", "error");
                  }
                  const resumeOutcome got = *resumed;
                  switch (got) {
                    case resumeOutcome::kNotFound:
                      return say("hold.error.not_found", "error");
                    case resumeOutcome::kFailed:
                      return say("hold.error.failed", "error");
                    case resumeOutcome::kResumed:
                    case resumeOutcome::kParkedAndResumed:
                      break;
                  }
                  // Reached only for the two outcomes that put the order in the basket, the others
                  // having returned inside the switch.
                  w.header().Set("HX-Trigger", "held-changed");
                  if (auto abandoned = takeAbandonToast(deps, locale)) {
                    return writeBasketToast(w, r, basket.Basket(), *abandoned, "error");
                  }
                  say(got == resumeOutcome::kParkedAndResumed ? "hold.toast.parked_and_resumed" : "hold.toast.resumed",
                      "success");
                }),
      auth::kSignedInRoute);
  // Answers 204 without a body, so the page has nothing to swap in. The lines of the basket are
  // not touched.
  router.Handle("POST /api/pos/add-by-hand/dismiss", basketEdit(deps, [&deps](http::ResponseWriter& w, http::Request&) {
                  deps.Engine->DismissAddByHand();
                  w.WriteHeader(204);
                }),
                auth::kSignedInRoute);
  router.Handle(
      "GET /ui/held", [&deps](http::ResponseWriter& w, http::Request& r) { renderHeldStrip(deps, w, r, "", ""); },
      auth::kSignedInRoute);
  registerHeldOrderActions(router, deps, sale);
}

}  // namespace cv::pages::salescreen
