/*
 * Connects the till to the cloud's realtime link and shows the link's state in the tills roster.
 * The client gets callbacks that read settings, peers and sales when called, so a changed setting
 * counts the next time the client asks for its target. Finished sales go the other way, pushed
 * through publishCloudLinkSale. The same gate serves the dialling client and the roster row. The
 * callbacks keep plain pointers to the shared dependencies and fleet services, which must
 * therefore outlive the client.
 */
#include "internal/pages/cloud_link.h"

#include <set>

#include "internal/base/text.h"
#include "internal/buildinfo/buildinfo.h"
#include "internal/clock/clock.h"
#include "internal/cloud/enrol/enrol.h"
#include "internal/cloud/enrol/relayed_values.h"
#include "internal/config/config.h"
#include "internal/fleet/tills_repo.h"
#include "internal/l10n/dateformat.h"
#include "internal/logging/logger.h"
#include "internal/pages/deps.h"
#include "internal/pages/fleet_services.h"
#include "internal/sales/sale_detail_repo.h"
#include "internal/tasks/group.h"
#include "internal/tilllink/hub.h"

namespace cv::pages {

using namespace std::chrono_literals;

// The checks run in a fixed order and the first miss gives the reason: a till without credentials
// that also follows a main till is "unenrolled". The target is filled only when the reason is
// empty.
std::pair<cloudlink::Target, std::string> cloudLinkGate(const Context& ctx, const config::Config& cfg,
                                                        enroll::Settings& settings) {
  config::Config eff = enroll::Effective(cfg);
  const auto& m = eff.Marketplace;
  if (TrimSpace(m.EndpointURL).empty() || TrimSpace(m.StoreID).empty() || TrimSpace(m.MerchantToken).empty()) {
    return {{}, "unenrolled"};
  }
  auto primary = settings.Get(ctx, "sync.primary_url");
  // The read yields a result around an optional, so both are checked before the text; a stored
  // value of blanks counts as no main till.
  if (primary && *primary && !TrimSpace(**primary).empty()) return {{}, "not_main_till"};
  auto [tier, mode] = enroll::CloudLink(ctx, settings);
  if (tier != "realtime" || mode != "always") return {{}, "tier_periodic"};
  // Address, store and token come from the effective config, the device id from the current
  // enrolment status.
  return {{m.EndpointURL, m.StoreID, m.MerchantToken, enroll::CurrentStatus().DeviceID}, ""};
}

// Connected peers are added first so that the cap cuts tills that are down before it cuts live
// ones. With 3 peers and 40 tills on record, 29 places remain for the latter.
cloudlink::Status cloudLinkStatusOf(const Context& ctx, const Deps& deps, std::string_view version,
                                    const std::vector<tilllink::PeerInfo>& peers) {
  constexpr size_t kMax = 32;
  cloudlink::Status s{.version = std::string(version), .update_state = "idle"};
  std::set<std::string, std::less<>> seen;
  for (const auto& p : peers) {
    if (s.peers.size() >= kMax) break;
    seen.insert(p.TillID);
    cloudlink::PeerStatus e{.till_id = p.TillID, .device_id = p.hello.cloud_device_id, .link = "up",
                            .version = p.hello.version, .update_state = "idle"};
    if (p.HasReport) {
      // A report overrides the hello field by field, and an empty field in it keeps what is there:
      // hello version "1.0.1" with a blank report version stays "1.0.1".
      if (!p.report.version.empty()) e.version = p.report.version;
      if (!p.report.update_state.empty()) e.update_state = p.report.update_state;
    }
    s.peers.push_back(std::move(e));
  }
  if (!deps.Db) return s;
  auto tills = cv::fleet::TillsRepo().ListTills(ctx, *deps.Db);
  // Without a database or a readable list of tills the status still goes out, with the connected
  // peers alone.
  if (!tills) return s;
  for (const auto& t : *tills) {
    if (s.peers.size() >= kMax) break;
    // A connected till is on record too; without this it would be listed a second time as "down".
    if (seen.contains(t.ID)) continue;
    s.peers.push_back({.till_id = t.ID, .link = "down"});
  }
  return s;
}

namespace {

// Surrounding blanks are ignored; text that is no RFC 3339 time gives nullopt, and each caller
// chooses its own fallback.
std::optional<Time> parsedAt(std::string_view text) {
  auto p = ParseRFC3339(TrimSpace(text));
  if (!p) return std::nullopt;
  return p->time;
}

}  // namespace

// Leaves till_id empty for the caller to set. A time that does not parse becomes now, so the
// notice still carries a usable one.
cloudlink::SaleNotice cloudLinkSaleOf(Time now, const sales::SaleDetail& s) {
  const bool refund = s.SaleType == "return";
  std::string tender = ToLowerASCII(TrimSpace(s.TenderType));
  return {.id = s.ID,
          .time = parsedAt(s.CreatedAt).value_or(now),
          .total_minor = refund && s.Total > 0 ? -s.Total : s.Total,
          .currency = s.Currency,
          .tender_kind = tender.empty() ? "unknown" : tender,
          .item_count = static_cast<int64_t>(s.Lines.size()),
          .refund = refund};
}

cloudlink::SaleDetail cloudLinkSaleDetailOf(const sales::SaleProvenance& p, const sales::SaleDetail& s) {
  const bool refund = s.SaleType == "return";
  // The same sign rule for each header amount. Lines and payments below keep their stored signs,
  // so a return can show a total of -1250 over a line of 1250.
  auto head = [&](int64_t v) { return refund && v > 0 ? -v : v; };
  auto at = parsedAt(s.CreatedAt);
  cloudlink::SaleDetail d{.id = s.ID,
                          .receipt_no = s.ReceiptNo,
                          .display_no = s.DisplayNo,
                          .created_at = at ? FormatRFC3339UTC(*at) : "",
                          .status = s.Status,
                          .sale_type = s.SaleType,
                          .order_type = s.OrderType,
                          .table_label = s.TableLabel,
                          .currency = s.Currency,
                          .subtotal_minor = head(s.Subtotal),
                          .discount_total_minor = head(s.DiscountTotal),
                          .tax_total_minor = head(s.TaxTotal),
                          .service_charge_minor = head(s.ServiceCharge),
                          .total_minor = head(s.Total),
                          .cashier_name = p.CashierName,
                          .till_id = p.TillID,
                          .register_id = s.RegisterID,
                          .register_name = p.RegisterName};
  for (const auto& l : s.Lines) {
    d.lines.push_back({.name = l.Name, .sku = l.SKU, .item_id = l.ItemID, .variant_id = l.VariantID, .qty = l.Qty,
                       .unit_price_minor = l.UnitPrice, .line_discount_minor = l.LineDiscount,
                       .tax_rate_bp = l.TaxRateBP, .tax_minor = l.TaxAmount, .line_total_minor = l.LineTotal,
                       .modifiers = l.Modifiers, .order_type = l.OrderType});
  }
  for (const auto& pay : s.Payments) {
    d.payments.push_back({.method = pay.Method, .amount_minor = pay.Amount, .change_given_minor = pay.ChangeGiven,
                          .tip_minor = pay.TipAmount});
  }
  return d;
}

// The lookup keeps a pointer to deps and reads Db at each call. An empty optional means the sale
// was not found; an error means that reading it failed.
cloudlink::SaleDetailFunc cloudLinkSaleDetailLookup(const Deps& deps) {
  const Deps* d = &deps;
  return [d](const Context& ctx, const std::string& id) -> Result<std::optional<cloudlink::SaleDetail>> {
    if (!d->Db) return std::optional<cloudlink::SaleDetail>();
    sales::SaleDetailRepo repo;
    auto sale = repo.GetSaleDetailByID(ctx, *d->Db, id);
    if (!sale) return Fail(sale.error());
    if (!*sale) return std::optional<cloudlink::SaleDetail>();
    auto prov = repo.SaleProvenance(ctx, *d->Db, id);
    if (!prov) return Fail(prov.error());
    // A sale without its provenance row is answered as not found, since the detail takes its till,
    // register and cashier names from there.
    if (!*prov) return std::optional<cloudlink::SaleDetail>();
    return std::optional<cloudlink::SaleDetail>(cloudLinkSaleDetailOf(**prov, **sale));
  };
}

void publishCloudLinkSale(const Deps& deps, std::string_view till_id, const sales::SaleDetail& s) {
  // The local shared_ptr keeps the client alive for the length of the call.
  std::shared_ptr<cloudlink::Client> c = deps.CloudLink;
  if (!c) return;
  cloudlink::SaleNotice n = cloudLinkSaleOf(clock::Now(), s);
  n.till_id = std::string(till_id);
  c->Sale(n);
}

bool cloudLinkWatchesSales(const Deps& deps) {
  std::shared_ptr<cloudlink::Client> c = deps.CloudLink;
  return c && c->liveView();
}

// Both bounds are inclusive: at 12:00 a sale made from 11:50 to 12:02 is fresh. A time that does
// not parse never is.
bool cloudLinkSaleFresh(std::string_view created_at, Time now) {
  auto at = parsedAt(created_at);
  return at && *at >= now - 10min && *at <= now + 2min;
}

std::shared_ptr<cloudlink::Client> newCloudLinkClient(const Deps& deps, const FleetServices& links) {
  const Deps* d = &deps;
  const FleetServices* l = &links;
  cloudlink::Options o;
  // The gate is judged anew at each call, with settings read from the database. The reason is
  // dropped here and nullopt stands for any closed gate; the roster works it out again for itself.
  o.Target = [d](const Context& ctx) -> std::optional<cloudlink::Target> {
    if (!d->Cfg || !d->Db) return std::nullopt;
    enroll::DBSettings settings(*d->Db);
    auto [t, reason] = cloudLinkGate(ctx, *d->Cfg, settings);
    if (!reason.empty()) return std::nullopt;
    return t;
  };
  o.Kick = [d] {
    if (d->CloudSyncNow) (void)d->CloudSyncNow->TrySend();  // false when a wake is pending already
  };
  o.Relay = [l](const std::vector<std::string>& scopes, int64_t version) {
    // Link is looked up at call time, so the callback does nothing while there is none.
    if (l->Link) l->Link->RelayCloudCheckin(scopes, version);
  };
  o.Status = [d, l](const Context& ctx) {
    return cloudLinkStatusOf(ctx, *d, buildinfo::Version(),
                             l->Link ? l->Link->Peers() : std::vector<tilllink::PeerInfo>{});
  };
  o.SaleDetail = cloudLinkSaleDetailLookup(deps);
  o.Version = std::string(buildinfo::Version());
  o.Platform = tilllink::BuildPlatform();
  return std::make_shared<cloudlink::Client>(std::move(o));
}

void StartCloudLink(const Context& ctx, const Deps& deps, tasks::Group& wg) {
  std::shared_ptr<cloudlink::Client> c = deps.CloudLink;
  if (!c) return;
  // The task holds its own reference to the client and its own copy of ctx, so neither depends on
  // the caller's scope.
  wg.Go("pages.cloudLink", [c, ctx] { logging::RecoverAndLog("pages.cloudLink", [&] { c->Run(ctx); }); });
}

// Turns gate and client state into the row's keys. The state goes first: a linked client shows
// "live" even when the gate already says "tier_periodic". The gate speaks for states the switch
// does not handle, such as idle. A next_attempt of 0 means that no time is known.
cloudLinkRowView cloudLinkRowViewOf(std::string_view gate, int32_t state, int32_t reason, int64_t next_attempt,
                                    std::string_view locale) {
  // The default view has Show false, so a till that is not enrolled gets no row at all.
  if (gate == "unenrolled") return {};
  std::string when;
  if (next_attempt != 0) {
    // next_attempt counts nanoseconds since the epoch and is shown in the till's local time.
    when = l10n::FormatDateTime(l10n::ZonedTime::Local(Time(std::chrono::nanoseconds(next_attempt))), locale);
  }
  // label and hint are suffixes of translation keys: label "live" gives
  // "tills.cloud_link.state_live". code goes out unchanged.
  auto row = [](std::string code, std::string_view label, std::string_view hint, std::string next = {}) {
    return cloudLinkRowView{true, std::move(code), "tills.cloud_link.state_" + std::string(label),
                            "tills.cloud_link.hint_" + std::string(hint), std::move(next)};
  };
  switch (state) {
    case cloudlink::StateConnecting:
      if (!when.empty()) return row("reconnecting", "reconnecting", "reconnecting", when);
      return row("reconnecting", "reconnecting", "reconnecting_now");
    case cloudlink::StateLinked:
      return row("live", "live", "live");
    case cloudlink::StateWaiting:
      switch (reason) {
        case cloudlink::ReasonNotMainTill:
          return row("paused_not_main", "paused_not_main", "paused_not_main");
        case cloudlink::ReasonTierPeriodic:
          return row("paused_tier", "paused_tier", "paused_tier");
        case cloudlink::ReasonRetryAfter:
          if (!when.empty()) return row("paused_busy", "paused_busy", "paused_busy_retry", when);
          return row("paused_busy", "paused_busy", "reconnecting_now");
        case cloudlink::ReasonCredentialRequired:
          return row("paused_credential", "paused_credential", "paused_credential");
        // Any other reason to wait, even none, reads as busy, without a time.
        default:
          return row("paused_busy", "paused_busy", "paused_busy");
      }
    case cloudlink::StateRevoked:
      return row("stopped", "stopped", "stopped");
    default:
      break;
  }
  if (gate == "not_main_till") return row("periodic", "periodic", "periodic_not_main");
  if (!gate.empty()) return row("periodic", "periodic", "periodic_tier");
  // An open gate with a client that has not started dialling yet.
  return row("connecting", "connecting", "connecting");
}

// Without a client, config, settings or database the row stays hidden.
cloudLinkRowView cloudLinkRowFor(const Context& ctx, const Deps& deps, std::string_view locale) {
  std::shared_ptr<cloudlink::Client> c = deps.CloudLink;
  if (!c || !deps.Cfg || !deps.Settings || !deps.Db) return {};
  enroll::DBSettings settings(*deps.Db);
  auto [target, gate] = cloudLinkGate(ctx, *deps.Cfg, settings);
  return cloudLinkRowViewOf(gate, c->state(), c->reason(), c->nextAttempt(), locale);
}

}  // namespace cv::pages
