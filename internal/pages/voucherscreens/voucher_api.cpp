/*
 * Answers two JSON routes: reading a voucher's balance and handing over a single-purpose voucher.
 * Both take the id through pathID, which has already written the refusal when it returns none, so
 * a handler then just returns. The read may ask the main till through voucherAsShown, while the
 * hand-over changes this till's database alone and is refused where a main till is followed. Being
 * signed in is enough for the read; the hand-over adds its own permission check.
 */
#include "internal/pages/voucherscreens/voucher_api.h"

#include <nlohmann/json.hpp>

#include "internal/auth/middleware.h"
#include "internal/auth/router.h"
#include "internal/base/text.h"
#include "internal/db/db.h"
#include "internal/pages/authz.h"
#include "internal/pages/deps.h"
#include "internal/pages/errors.h"
#include "internal/pages/voucher_lookup.h"
#include "internal/pos/service.h"
#include "internal/vouchers/voucher_json.h"
#include "internal/vouchers/voucher_repo.h"
#include "platform/http/http.h"
#include "platform/http/json.h"

namespace cv::pages::voucherscreens {

namespace {

// Compared with size(), so it counts bytes, for the voucher id and the sale id alike: 64 pass, 65
// are refused.
constexpr size_t kMaxIDBytes = 64;
constexpr int64_t kVoucherAPIBodyBytes = 16 << 10;

nlohmann::json voucherData(const vouchers::Voucher& v) { return v; }

void voucherServerError(http::ResponseWriter& w, http::Request& r, const Error& err) {
  LogAndLocalizedError(w, r, 500, "pos.error.server", "voucher-api", err);
}

// The trimmed path id, or none after answering the refusal.
std::optional<std::string> pathID(http::ResponseWriter& w, http::Request& r) {
  // Trimming comes before the length test, so an id of blanks alone counts as empty and a padded
  // one still finds its voucher.
  std::string id(TrimSpace(r.PathValue("id")));
  if (id.empty() || id.size() > kMaxIDBytes) {
    http::WriteJSONError(w, 400, "invalid_voucher_id", "voucher id must be 1-64 characters");
    return std::nullopt;
  }
  return id;
}

// The balance that counts, the main till's where this till follows one;
// "balance_confirmed" false says the main till could not be asked and the
// balance is only the last one this till knew.
void handleRead(const Deps& deps, http::ResponseWriter& w, http::Request& r) {
  auto id = pathID(w, r);
  if (!id) return;
  // An unconfirmed balance is still a 200: a caller must look at balance_confirmed before relying
  // on the amount.
  auto shown = voucherAsShown(r.context(), deps, *id);
  if (!shown) return voucherServerError(w, r, shown.error());
  if (!shown->Voucher) return http::WriteJSONError(w, 404, "voucher_not_found", "no voucher with this identifier");
  nlohmann::json data = voucherData(*shown->Voucher);
  data["balance_confirmed"] = shown->Confirmed;
  http::WriteData(w, 200, data);
}

void handleRedeem(const Deps& deps, http::ResponseWriter& w, http::Request& r) {
  auto id = pathID(w, r);
  if (!id) return;
  const Context& ctx = r.context();
  // A hand-over cannot be undone: it belongs to a sale in progress, or to
  // someone who may correct vouchers.
  if (!canPerform(deps, r, "settings") && !(deps.Engine && !deps.Engine->Lines().empty())) {
    // Reached without the settings right when there is no engine or its sale has no lines. It
    // comes before the body is read and before the voucher is looked up.
    return http::WriteJSONError(w, 403, "forbidden", "a sale in progress or the settings permission is needed");
  }
  // The main till's ledger is the one that counts; handing over here would
  // let a second till hand the same voucher over again.
  if (!deps.SyncPrimaryURL(ctx).empty()) {
    return http::WriteJSONError(w, 409, "hand_over_on_main_till", "hand single-purpose vouchers over on the main till");
  }
  std::string sale_id;
  // The sale id is optional: no body, a blank one, or an object where sale_id is absent or null
  // all leave it empty, and the hand-over goes on without it.
  if (r.content_length() != 0) {
    auto text = http::ReadAll(r.body(), kVoucherAPIBodyBytes);
    if (!text) return http::WriteJSONError(w, 400, "invalid_body", "body must be a JSON object");
    if (!TrimSpace(*text).empty()) {
      // With exceptions turned off, broken JSON yields a discarded value that is not an object, so
      // it gets the same 400 as a list.
      auto doc = nlohmann::json::parse(*text, nullptr, false);
      if (!doc.is_object()) return http::WriteJSONError(w, 400, "invalid_body", "body must be a JSON object");
      if (auto it = doc.find("sale_id"); it != doc.end() && !it->is_null()) {
        if (!it->is_string()) return http::WriteJSONError(w, 400, "invalid_body", "body must be a JSON object");
        sale_id = std::string(TrimSpace(it->get<std::string>()));
      }
    }
  }
  if (sale_id.size() > kMaxIDBytes) {
    return http::WriteJSONError(w, 400, "invalid_sale_id", "sale id must be at most 64 characters");
  }
  // Set inside the transaction and read only once WithTx has reported success, which is what makes
  // the dereference below valid.
  std::optional<vouchers::Voucher> after;
  auto st = db::WithTx(ctx, *deps.Db, [&](db::Tx& tx) -> Status {
    auto v = vouchers::VoucherRepo().RedeemSinglePurposeVoucher(ctx, tx, *id, sale_id, vouchers::voucherNow());
    if (!v) return Fail(v.error());
    after = std::move(*v);
    return Ok();
  });
  if (st) return http::WriteData(w, 200, voucherData(*after));
  // The store's three refusals become answers the caller can act on; a repeated hand-over, for
  // one, ends in the 409 for a voucher not active. Other errors are logged and answered as a 500.
  const Error& err = st.error();
  if (Is(err, vouchers::ErrVoucherNotFound)) {
    return http::WriteJSONError(w, 404, "voucher_not_found", "no voucher with this identifier");
  }
  if (Is(err, vouchers::ErrVoucherNotSinglePurpose)) {
    return http::WriteJSONError(w, 409, "voucher_not_single_purpose",
                                "this voucher is redeemed as payment, not handed over");
  }
  if (Is(err, vouchers::ErrVoucherNotActive)) {
    return http::WriteJSONError(w, 409, "voucher_not_active", "voucher already redeemed or no longer active");
  }
  voucherServerError(w, r, err);
}

}  // namespace

// The handlers keep a reference to deps, so it must outlive the router.
void registerVoucherAPI(auth::Router& router, const Deps& deps) {
  router.Handle(
      "GET /api/vouchers/{id}", [&deps](http::ResponseWriter& w, http::Request& r) { handleRead(deps, w, r); },
      auth::kSignedInRoute);
  router.Handle(
      "POST /api/vouchers/{id}/redeem", [&deps](http::ResponseWriter& w, http::Request& r) { handleRedeem(deps, w, r); },
      auth::kSignedInRoute);
}

}  // namespace cv::pages::voucherscreens
