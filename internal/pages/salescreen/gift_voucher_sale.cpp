/*
 * Sells a gift voucher from the sale screen: a scan first answers with a popup asking for value,
 * number, holder and purpose, and the popup's post adds the voucher line to the basket.
 * handleGiftVoucherScan tells the two apart by the "gv" field. A refused post renders the same
 * popup again with a message and what was entered, so nothing reaches the basket until every check
 * has passed. A number left blank is drawn at random and checked against the sale and the local
 * store.
 */
#include "internal/pages/salescreen/gift_voucher_sale.h"

#include <openssl/rand.h>

#include <fmt/format.h>

#include "internal/base/text.h"
#include "internal/l10n/currency.h"
#include "internal/l10n/translate.h"
#include "internal/logging/logger.h"
#include "internal/pages/deps.h"
#include "internal/db/db.h"
#include "internal/pages/partial_render.h"
#include "internal/pages/salescreen/pos_internal.h"
#include "internal/pages/voucher_lookup.h"
#include "internal/pos/service.h"
#include "platform/http/http.h"

namespace cv::pages::salescreen {

namespace {

// Limits the draws, so a run of taken numbers ends in an error instead of looping on. The error
// text in generateGiftVoucherNumber spells the count out and has to change with it.
constexpr int kNumberDraws = 20;

bool hasControlChar(std::string_view s) {
  return std::any_of(s.begin(), s.end(), [](char c) {
    // Without the cast, a byte of a UTF-8 letter is negative where char is signed and would count
    // as below 32, so a name like "é" would be refused.
    auto u = static_cast<unsigned char>(c);
    return u < 32 || u == 127;
  });
}

size_t giftVoucherLineCount(const std::vector<pos::BasketLine>& lines) {
  return std::count_if(lines.begin(), lines.end(), [](const pos::BasketLine& l) { return l.IsGiftVoucherLine(); });
}

// Fills popup.ErrMsg for a refusal; an empty text means the post went through.
std::string checkGiftVoucherPost(const Context& ctx, const Deps& deps, std::string_view locale,
                                 giftVoucherPopup& popup, int64_t& value) {
  pos::Service& basket = *deps.Engine;
  auto parsed = parseInt(popup.PrefillMinor);
  // The value is in minor units and must lie between 1 and the cap, both included. A bad one is
  // cleared from the popup, while the other fields keep what was typed.
  if (!parsed || *parsed < 1 || *parsed > pos::kGiftVoucherMaxMinor) {
    popup.PrefillMinor.clear();
    return l10n::Tf(locale, "pos.gift_voucher.error.value", l10n::FormatMoneyDisplay(pos::kGiftVoucherMaxMinor, locale));
  }
  value = *parsed;
  if (popup.Number.size() > pos::kGiftVoucherNumberMaxBytes || hasControlChar(popup.Number)) {
    return l10n::T(locale, "pos.gift_voucher.error.number_invalid").str();
  }
  // The new line is not in the basket yet, so reaching the limit already refuses it.
  if (giftVoucherLineCount(basket.Lines()) >= static_cast<size_t>(pos::kGiftVoucherLinesPerSale)) {
    return l10n::Tf(locale, "pos.gift_voucher.error.too_many", pos::kGiftVoucherLinesPerSale);
  }
  if (!popup.Number.empty()) {
    // The sale is checked first because a voucher in the basket is not looked up in the store;
    // only then are the local store and the main till asked.
    if (basket.HasGiftVoucherCode(popup.Number)) return l10n::T(locale, "pos.gift_voucher.error.number_in_sale").str();
    auto used = giftVoucherNumberInUse(ctx, deps, popup.Number, true);
    if (!used) {
      logging::L().Errorf("gift voucher: check number {}: {}", Quote(popup.Number), used.error());
      return l10n::T(locale, "pos.gift_voucher.error.check_failed").str();
    }
    if (*used) return l10n::T(locale, "pos.gift_voucher.error.number_in_use").str();
    return {};
  }
  auto made = generateGiftVoucherNumber(ctx, deps, basket);
  if (!made) {
    logging::L().Errorf("gift voucher: generate number: {}", made.error());
    return l10n::T(locale, "pos.gift_voucher.error.check_failed").str();
  }
  // The drawn number goes into the popup, where the caller reads it for the line just as it would
  // a typed one.
  popup.Number = *made;
  return {};
}

}  // namespace

// Expects twelve digits. Weights alternate 1 and 3 from the left, and the result fills the sum up
// to a multiple of ten. For 990000000001 the sum is 9 + 27 + 3 = 39, so the digit is 1; the outer
// % 10 turns a 10 into 0 when the sum is already a multiple.
char ean13CheckDigit(std::string_view first12) {
  int sum = 0;
  for (size_t i = 0; i < first12.size(); ++i) sum += (first12[i] - '0') * (i % 2 == 0 ? 1 : 3);
  return static_cast<char>('0' + (10 - sum % 10) % 10);
}

giftVoucherPopup firstGiftVoucherPopup(std::string_view code, std::string_view src, const pos::BasketLine& line) {
  giftVoucherPopup p;
  p.Code = std::string(code);
  p.Src = std::string(src);
  p.ItemName = line.Name;
  // An item without a price of at least one minor unit leaves the value blank for the cashier to
  // enter.
  if (line.PriceCents.Minor() >= 1) p.PrefillMinor = std::to_string(line.PriceCents.Minor());
  p.Purpose = std::string(pos::kMultiPurpose);
  return p;
}

void writeIntoModal(http::ResponseWriter& w, http::Request& r, const std::string& file, const std::string& name,
                    tmpl::Value data) {
  // These headers make htmx put the answer into the modal, whatever element sent the request, and
  // fire the event that opens it once the content is in place.
  w.header().Set("HX-Retarget", "#modifier-modal");
  w.header().Set("HX-Reswap", "innerHTML");
  w.header().Set("HX-Trigger-After-Swap", "open-modifier-modal");
  // Rendered to text before the status is written, so a template failure can still answer 500.
  auto html = renderPartialText(w, r, file, name, std::move(data));
  if (!html) {
    w.header().Set("Content-Type", "text/plain; charset=utf-8");
    w.WriteHeader(500);
    w.Write(html.error().message() + "\n").Ignore("the client hung up; there is no one left to answer");
    return;
  }
  w.header().Set("Content-Type", "text/html; charset=utf-8");
  w.WriteHeader(200);
  w.Write(*html).Ignore("the client hung up; there is no one left to answer");
}

void renderGiftVoucherPopup(http::ResponseWriter& w, http::Request& r, giftVoucherPopup popup) {
  // Set here so that the first popup and one shown again after a refusal both carry the cap.
  popup.MaxMinor = pos::kGiftVoucherMaxMinor;
  writeIntoModal(w, r, "ui/partials/gift_voucher_popup.html", "gift_voucher_popup", tmpl::Value(std::move(popup)));
}

void handleGiftVoucherScan(http::ResponseWriter& w, http::Request& r, const Deps& deps, std::string_view locale,
                           std::string_view code, const giftVoucherHandOver& hand_over) {
  if (r.FormValue("gv") != "1") {
    return renderGiftVoucherPopup(w, r, firstGiftVoucherPopup(code, hand_over.Src, hand_over.Line));
  }
  giftVoucherPopup popup;
  popup.Code = std::string(code);
  popup.Src = hand_over.Src;
  popup.ItemName = hand_over.Line.Name;
  popup.PrefillMinor = std::string(TrimSpace(r.FormValue("gv_value_minor")));
  popup.Number = std::string(TrimSpace(r.FormValue("gv_code")));
  // An overlong holder name is shortened, unlike an overlong number, which is refused.
  popup.Holder = std::string(CutUTF8(TrimSpace(r.FormValue("gv_holder")), pos::kGiftVoucherHolderMaxBytes));
  // Anything other than the single purpose, a missing field included, counts as multi-purpose.
  popup.Purpose = std::string(r.FormValue("gv_purpose") == pos::kSinglePurpose ? pos::kSinglePurpose : pos::kMultiPurpose);

  int64_t value = 0;
  popup.ErrMsg = checkGiftVoucherPost(r.context(), deps, locale, popup, value);
  if (!popup.ErrMsg.empty()) return renderGiftVoucherPopup(w, r, std::move(popup));

  pos::GiftVoucherLine voucher{.Code = popup.Number, .HolderLabel = popup.Holder, .Purpose = popup.Purpose};
  auto added = deps.Engine->AddGiftVoucherLine(hand_over.Line, money::Money::FromMinor(value), std::move(voucher));
  if (!added) {
    // The engine can still refuse the number as already in the sale, and that gets the same
    // message as the earlier check.
    if (Is(added.error(), pos::ErrGiftVoucherCodeInSale)) {
      popup.ErrMsg = l10n::T(locale, "pos.gift_voucher.error.number_in_sale").str();
    } else {
      logging::L().Errorf("gift voucher: add line: {}", added.error());
      popup.ErrMsg = l10n::T(locale, "pos.gift_voucher.error.check_failed").str();
    }
    return renderGiftVoucherPopup(w, r, std::move(popup));
  }
  w.header().Set("X-CV-Response", "ok");
  hand_over.AnswerBasket(*added);
}

Result<bool> giftVoucherNumberInUse(const Context& ctx, const Deps& deps, std::string_view number, bool ask_main) {
  auto local = vouchers::VoucherRepo().GetVoucherBalance(ctx, *deps.Db, number);
  if (local) return true;
  // Only "not found" means the number is free locally; any other error is passed on, so a failed
  // read is never taken for a free number.
  if (!Is(local.error(), vouchers::ErrVoucherNotFound)) return Fail(local.error());
  if (!ask_main) return false;
  return lookupVoucherOnPrimary(ctx, deps, number).Outcome == lookupFound;
}

Result<std::string> generateGiftVoucherNumber(const Context& ctx, const Deps& deps, const pos::Service& basket) {
  for (int attempt = 0; attempt < kNumberDraws; ++attempt) {
    // Rejection sampling keeps the draw uniform over the ten digits.
    constexpr uint64_t kRange = 10000000000ULL;
    // The largest multiple of ten billion that fits, 18446744070000000000. Draws at or above it
    // are thrown away, because the incomplete last block would make low remainders slightly more
    // likely.
    constexpr uint64_t kLimit = UINT64_MAX - UINT64_MAX % kRange;
    uint64_t draw = 0;
    do {
      if (RAND_bytes(reinterpret_cast<unsigned char*>(&draw), sizeof draw) != 1) {
        return Fail(Error("gift voucher number: random source failed"));
      }
    } while (draw >= kLimit);
    // "99" and ten zero-padded digits make the twelve the check digit is computed from; with it
    // the number has thirteen.
    std::string number = fmt::format("99{:010d}", draw % kRange);
    number.push_back(ean13CheckDigit(number));
    if (basket.HasGiftVoucherCode(number)) continue;
    // Passes false for ask_main, so a draw costs no request to the main till.
    auto used = giftVoucherNumberInUse(ctx, deps, number, false);
    if (!used) return Fail(used.error());
    if (!*used) return number;
  }
  return Fail(Error("no free gift voucher number after 20 attempts"));
}

}  // namespace cv::pages::salescreen
