/*
 * Finds out which till sold a receipt that this till cannot open as its own, and tells the
 * operator where to go. A page request looks in the local sales copy first and asks the main till
 * over HTTP when the copy gives no answer; the origin handler is the main till's side of that
 * question. Both routes end in a saleOrigin, which picks the message. ownSaleOnMainTill uses the
 * copy alone and hands back the copied sale when this till made it.
 */
#include "internal/pages/refunds/other_till_sale.h"

#include <algorithm>
#include <chrono>
#include <optional>

#include <nlohmann/json.hpp>

#include "internal/auth/router.h"
#include "internal/base/text.h"
#include "internal/fleet/join.h"
#include "internal/fleet/tills_repo.h"
#include "internal/l10n/locale.h"
#include "internal/l10n/request_locale.h"
#include "internal/l10n/translate.h"
#include "internal/logging/logger.h"
#include "internal/pages/deps.h"
#include "internal/pages/page_response.h"
#include "internal/pages/sync_apply.h"
#include "internal/pages/till_role.h"
#include "internal/render/render.h"
#include "internal/sales/sales_repo.h"
#include "internal/salesmirror/copied_sale.h"
#include "platform/http/http.h"
#include "platform/http/values.h"

namespace cv::pages::refunds {

namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// The page waits on the main till no longer than this.
constexpr auto kAskMainTill = 2s;
// Both sides keep to this limit: the asking till does not send a longer receipt, and the answering
// one refuses it with 400.
constexpr size_t kMaxReceipt = 64;

struct saleOrigin {
  std::string TillName;  // "" when unknown
  bool Yours = false;    // the asking till made it (under one of its ids)
};

// A till can have sold under more than one id, so the id is compared with the whole list. An empty
// id belongs to no till here and never matches.
bool isOwnID(const Context& ctx, const Deps& deps, std::string_view till_id) {
  if (till_id.empty() || !deps.Db) return false;
  const auto ids = fleet::formerTillIDs(ctx, *deps.Db);
  return std::find(ids.begin(), ids.end(), till_id) != ids.end();
}

// What the main till says of the receipt; none when it holds no such sale
// or cannot be asked.
std::optional<saleOrigin> askMainTill(const Context& ctx, const Deps& deps, std::string_view receipt) {
  if (!deps.FollowsMainTill(ctx) || receipt.size() > kMaxReceipt) return std::nullopt;
  auto a = callMainTill(ctx, deps, "GET", "/api/sync/sales/origin?receipt=" + http::QueryEscape(receipt), "",
                        kAskMainTill);
  // A failed call is logged and then treated like an unknown receipt, so the page still gets an
  // answer.
  if (!a) {
    logging::L().Infof("journal: the main till could not say where receipt {} was sold: {}", receipt, a.error());
    return std::nullopt;
  }
  if (a->status != 200) return std::nullopt;
  // A body that is not JSON parses to a discarded value, which is no object, so it ends as "not
  // found" without an exception.
  const json j = json::parse(a->body, nullptr, false);
  const json data = j.is_object() ? j.value("data", json()) : json();
  if (!data.is_object() || !data.value("found", false)) return std::nullopt;
  return saleOrigin{data.value("till_name", std::string()), data.value("yours", false)};
}

void origin(const Deps& deps, http::ResponseWriter& w, http::Request& r) {
  auto till = acceptApplyTill(w, r, deps, false);
  if (!till) return;
  const Context& ctx = r.context();
  const std::string receipt(TrimSpace(r.FormValue("receipt")));
  if (receipt.empty() || receipt.size() > kMaxReceipt) return writeSyncError(w, 400, "invalid_receipt", "receipt required");
  auto made_by = sales::SalesRepo().TillOfReceipt(ctx, *deps.Db, receipt);
  if (!made_by) {
    logging::L().Errorf("sale origin {} for till {}: {}", receipt, till->ID, made_by.error());
    return writeSyncStoreError(w, made_by.error());
  }
  // An unknown receipt is a normal answer with status 200 and found set to false; error statuses
  // are kept for bad requests and failed reads.
  if (!*made_by) return writeJSON(w, 200, json{{"data", {{"found", false}}}, {"error", nullptr}});
  const std::string& maker = **made_by;
  bool yours = !maker.empty() && maker == till->ID;
  // The current id is compared first, and the former ones are read only if it differs. If a till
  // now called t5 once sold as t2, a receipt made by t2 is still its own.
  if (!yours && !maker.empty()) {
    auto former = fleet::TillsRepo().FormerIDs(ctx, *deps.Db, till->ID);
    if (!former) return writeSyncStoreError(w, former.error());
    yours = std::find(former->begin(), former->end(), maker) != former->end();
  }
  std::string name;
  // A sale without a till id was made on the main till itself, so it gets this till's own name.
  if (maker.empty()) {
    name = tillNameOrDefault(ctx, deps, l10n::DefaultLocale().empty() ? "en" : l10n::DefaultLocale());
  } else if (auto known = fleet::TillsRepo().NameOnRecord(ctx, *deps.Db, maker); known) {
    name = *known;
  } else {
    // A name that cannot be read does not fail the request. It is sent empty, and the asking till
    // then uses the message without a till name.
    logging::L().Warnf("sale origin {}: the name of till {}: {}", receipt, maker, known.error());
  }
  writeJSON(w, 200, json{{"data", {{"found", true}, {"till_name", name}, {"yours", yours}}}, {"error", nullptr}});
}

}  // namespace

// Returns true once it has written the response, and false with nothing written, in which case the
// caller must answer. It needs deps.Db to be set. An unreadable copy is logged and handled like an
// empty one.
bool answerSaleOnAnotherTill(const Deps& deps, http::ResponseWriter& w, http::Request& r, std::string_view receipt) {
  auto copied = salesmirror::CopiedSaleOriginOf(r.context(), *deps.Db, receipt);
  if (!copied) {
    logging::L().Warnf("journal: the sales copy could not be read for receipt {}: {}", receipt, copied.error());
  }
  std::optional<saleOrigin> origin;
  if (copied && *copied) {
    origin = saleOrigin{(*copied)->TillName, isOwnID(r.context(), deps, (*copied)->TillID)};
  } else {
    // This is the slow path, which can hold the page for up to two seconds, so it is taken only
    // when the copy has no answer.
    origin = askMainTill(r.context(), deps, receipt);
  }
  if (!origin) return false;
  const std::string locale = l10n::RequestLocale(r);
  const msgfmt::Value shown_receipt = msgfmt::Value::Other(std::string(receipt));
  // The operator is already at the till that made the sale, so being sent to another till would be
  // wrong; this case has its own text.
  if (origin->Yours) {
    render::RenderErrorText(w, r, 404, l10n::T(locale, "journal.own_on_main.title").str(),
                            l10n::TM(locale, "journal.own_on_main.message", {{"receipt", shown_receipt}}));
    return true;
  }
  const std::string& till = origin->TillName;
  std::string message =
      till.empty() ? l10n::TM(locale, "journal.other_till.message_unnamed", {{"receipt", shown_receipt}})
                   : l10n::TM(locale, "journal.other_till.message",
                              {{"receipt", shown_receipt}, {"till", msgfmt::Value::Other(till)}});
  render::RenderErrorText(w, r, 404, l10n::T(locale, "journal.other_till.title").str(), std::move(message));
  return true;
}

// Gives nothing on a till that follows no main till, for a receipt missing from the copy, and for
// one that another till made. A read error is logged and gives nothing too.
std::optional<salesmirror::CopiedSale> ownSaleOnMainTill(const Context& ctx, const Deps& deps,
                                                         std::string_view receipt) {
  if (!deps.Db || !deps.FollowsMainTill(ctx)) return std::nullopt;
  auto copied = salesmirror::CopiedSaleOf(ctx, *deps.Db, receipt);
  if (!copied) {
    logging::L().Warnf("journal: the sales copy could not be read for receipt {}: {}", receipt, copied.error());
    return std::nullopt;
  }
  if (!*copied || !isOwnID(ctx, deps, (*copied)->OriginTillID)) return std::nullopt;
  return std::move(*copied);
}

void registerSaleOrigin(auth::Router& router, const Deps& deps) {
  // The handler keeps a reference to deps, so deps must live as long as the router serves
  // requests. Access is for other tills, not for signed-in users.
  router.Handle(
      "GET /api/sync/sales/origin", [&deps](http::ResponseWriter& w, http::Request& r) { origin(deps, w, r); },
      {.access = auth::Access::kPeer});
}

}  // namespace cv::pages::refunds
