/*
 * Helpers shared by the sale screen and its neighbours: audit rows, customers attached to open
 * baskets, the cloud check-in and the confirm prompt. Around a change that may remove customers,
 * basketCustomersKnown is called before it and forgetCustomersGoneSince after it with the same
 * ids. Work that must outlast the request, the audit row and the erasure event, runs under a fresh
 * Context instead of the caller's.
 */
#include "internal/pages/sale_support.h"

#include <fmt/format.h>

#include <chrono>

#include <nlohmann/json.hpp>

#include "internal/auth/middleware.h"
#include "internal/base/text.h"
#include "internal/cloud/operator_window.h"
#include "internal/config/config.h"
#include "internal/base/context.h"
#include "internal/customers/customers_repo.h"
#include "internal/customers/phone_e164_backfill.h"
#include "internal/db/db.h"
#include "internal/eventbus/payloads.h"
#include "internal/l10n/currency.h"
#include "internal/l10n/locale.h"
#include "internal/render/render.h"
#include "internal/l10n/translate.h"
#include "internal/logging/logger.h"
#include "internal/pages/audit_row.h"
#include "internal/pages/deps.h"
#include "internal/pages/elevation.h"
#include "internal/pages/sale_services.h"
#include "internal/payments/payment_bus.h"
#include "internal/pos/service.h"
#include "platform/http/http.h"
#include "platform/template/template.h"

namespace cv::pages {

void auditValueGate(const Context&, const Deps& deps, http::Request& r, std::string_view entity_type,
                    std::string_view entity_id, const nlohmann::json& details, const elevationCheck* decision,
                    std::string_view action) {
  if (!deps.Db) return;
  // A client that hung up must not take the record of a changed price with it.
  Context detached;
  // A null decision, or any outcome but an approval, makes the signed-in user the actor.
  bool approved = decision && decision->Outcome == elevationOutcome::kApproved;
  std::string me;
  if (auto u = auth::FromContext(r)) me = u->ID;
  std::string actor = approved ? decision->ApproverID : me;
  // If manager m1 approves for user u2, the row has actor m1 and blocked u2. The signed-in user
  // fills in when the decision names no actor; without an approval blocked stays empty.
  std::string blocked = approved ? (decision->ActorID.empty() ? me : decision->ActorID) : std::string();
  auto st = writeAudit(detached, *deps.Db, actor, blocked, entity_type, entity_id, action, details);
  if (!st) {
    if (approved) {
      logging::L().Errorf("insert elevated {} audit: {}", entity_type, st.error());
    } else {
      logging::L().Errorf("insert {} audit: {}", entity_type, st.error());
    }
  }
}

void forgetCustomerOnBaskets(const Deps& deps, std::string_view customer_id) {
  if (customer_id.empty()) return;
  // Either engine may be null. The id is compared first, so a basket that holds another customer
  // keeps it.
  for (const auto& basket : {deps.Engine, deps.KioskEngine}) {
    if (basket && basket->CustomerID() == customer_id) basket->SetCustomer("", "");
  }
}

// A customer the store does not know at this point is left out, so the later comparison detaches
// only those that vanished in between. One attached to both baskets is listed twice, which costs a
// second lookup and changes nothing.
std::vector<std::string> basketCustomersKnown(const Context& ctx, const Deps& deps) {
  std::vector<std::string> out;
  if (!deps.Db) return out;
  for (const auto& basket : {deps.Engine, deps.KioskEngine}) {
    if (!basket) continue;
    std::string id = basket->CustomerID();
    if (!id.empty() && customers::CustomersRepo().LookupCustomer(ctx, *deps.Db, id)) out.push_back(std::move(id));
  }
  return out;
}

void forgetCustomersGoneSince(const Context& ctx, const Deps& deps, const std::vector<std::string>& ids) {
  if (!deps.Db) return;
  for (const auto& id : ids) {
    if (!customers::CustomersRepo().LookupCustomer(ctx, *deps.Db, id)) forgetCustomerOnBaskets(deps, id);
  }
}

void announceCustomerErased(const SaleServices& sale, std::string_view customer_id) {
  static constexpr std::string_view kEvent = "customer.erased";
  // Without a subscriber the payload is not even encoded.
  if (!sale.PaymentBus || !sale.PaymentBus->HasSubscribers(kEvent)) return;
  Context detached;
  std::string id(customer_id);
  if (auto sent = sale.PaymentBus->Publish(detached, kEvent, eventbus::EncodeCustomerErased(id)); !sent) {
    logging::L().Warnf("publish {} for {}: {}", kEvent, id, sent.error());
  }
}

void checkinAfterRegistration(const Deps& deps, const config::Config& cfg) {
  const auto& m = cfg.Marketplace;
  // A value of blanks only counts as missing.
  if (TrimSpace(m.EndpointURL).empty() || TrimSpace(m.StoreID).empty() || TrimSpace(m.MerchantToken).empty()) return;
  // The window opens before the wake-up, so an agent that runs at once already finds it open.
  cloud::OpenOperatorWindow(std::chrono::minutes(2));
  if (deps.CloudSyncNow) (void)deps.CloudSyncNow->TrySend();  // false when a wake is pending already
}

void renderConfirmPrompt(http::ResponseWriter& w, http::Request& r, std::string_view action, std::string_view hx_target,
                         std::string_view title, std::string_view body, std::string_view confirm,
                         std::string_view help_topic, std::span<const elevationHiddenField> hidden, bool danger) {
  tmpl::List fields;
  // Each hidden field becomes a map with Name and Value, in the order given.
  for (const auto& f : hidden) fields.emplace_back(tmpl::Map{{"Name", tmpl::Value(f.Name)}, {"Value", tmpl::Value(f.Value)}});
  tmpl::Map data{
      {"Action", tmpl::Value(std::string(action))},
      {"HxTarget", tmpl::Value(std::string(hx_target))},
      {"Title", tmpl::Value(std::string(title))},
      {"Body", tmpl::Value(std::string(body))},
      {"Confirm", tmpl::Value(std::string(confirm))},
      {"HelpTopic", tmpl::Value(std::string(help_topic))},
      {"Hidden", tmpl::Value(std::move(fields))},
      {"Danger", tmpl::Value(danger)},
  };
  // The headers go first because the render below writes the answer.
  w.header().Set("Content-Type", "text/html; charset=utf-8");
  w.header().Set("X-CV-Response", "confirm-prompt");
  render::RenderPartial("ui/partials/confirm_prompt.html", tmpl::Value(std::move(data)))(w, r);
}

}  // namespace cv::pages
