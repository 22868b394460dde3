/*
 * Builds the callback table through which the sync agent reaches the page layer, then starts the
 * agent with it. StartCloudSync takes the table from buildCloudHooks, adds the wake-up and the
 * realtime link where those dependencies exist, and hands the result to cloudsync::Start. The
 * callbacks hold a raw pointer to deps, so deps must outlive the agent. The other functions serve
 * the directive handlers: they tell till-local settings from shop-wide ones, check the shape of
 * new record ids, and write audit rows through the querier they are given.
 */
#include "internal/pages/clouddirectives/hooks.h"

#include <nlohmann/json.hpp>

#include "internal/audit/audit_repo.h"
#include "internal/base/text.h"
#include "internal/clock/clock.h"
#include "internal/cloud/link/cloudlink.h"
#include "internal/pages/clouddirectives/device_facts.h"
#include "internal/pages/clouddirectives/handlers.h"
#include "internal/cloud/enrol/enrol.h"
#include "internal/cloud/hpke/directive_key.h"
#include "internal/db/db.h"
#include "internal/db/uuid.h"
#include "internal/diagnostics/session.h"
#include "internal/fiscal/market_rules.h"
#include "internal/l10n/locale.h"
#include "internal/logging/logger.h"
#include "internal/pages/catalogedit/item_picture.h"
#include "internal/pages/channelorders/cloud_directives.h"
#include "internal/pages/cloudstatus/shop_currency.h"
#include "internal/pages/clouddirectives/shop_reports.h"
#include "internal/pages/deps.h"
#include "internal/pages/plugin_services.h"
#include "internal/pages/signing/tse_provisioning.h"
#include "internal/pages/till_role.h"
#include "internal/catalog/catalog_repo.h"
#include "internal/catalog/item_delete.h"
#include "internal/paths/paths.h"
#include "internal/settings/settings_repo.h"
#include "internal/tasks/group.h"
#include "internal/tilegrid/button_store.h"

namespace cv::clouddirectives {

namespace {

// Matched as prefixes, not as whole keys. An entry ending in a dot or underscore covers a family
// ("printer." takes in "printer.x"), and an entry without one, such as "theme", also covers longer
// keys that begin with it. A key added here can be changed by a directive without the main-till
// check.
constexpr std::string_view kTillLocal[] = {
    "backup.last_copied_at", "backup.copy_reminder_since", "backup.retention_days", "backup.offsite.", "notices.",
    "registration.notice_", "registration.last_", "registration.auto_registered", "restore.",
    "card_readers.phone_pairing", "sync.", "printer.", "display.", "reports.eod_", "fiscal.pending_sign_retries",
    "update.auto_last_attempt", "update.follow_attempted", "update.follow_error", "theme",
    "i18n.builtin_bundle_checked", "marketplace.device_", "marketplace.token", "marketplace.enrolled_at",
    "marketplace.public_key", "marketplace.endpoint", "marketplace.paired_at", "marketplace.terms_", "entitlement.",
    "cloud.link_", "diagnostics.", "cloudsync.", "install.", "setup.pending_base_plugins", "setup.tax_autoinstall.",
    "app.version", "release_notes.", "till_identity.", "customers.phone_e164_region"};

// The diagnostics session's settings inside the directive's transaction.
class KVOn final : public diagnostics::KV {
 public:
  // Keeps the address of q, so an instance must not outlive the directive's transaction; it is
  // built as a temporary for one call.
  KVOn(db::DB& db, db::Querier& q) : repo_(db), q_(&q) {}
  Result<std::optional<std::string>> Get(const Context& ctx, std::string_view key) const override {
    return repo_.Get(ctx, *q_, key);
  }
  Status Set(const Context& ctx, std::string_view key, std::string_view value) const override {
    return repo_.Set(ctx, *q_, key, value);
  }

 private:
  settings::SettingsRepo repo_;
  db::Querier* q_;
};

// An item id that names one folder of its own.
bool plainID(std::string_view id) { return !id.empty() && id.find_first_of("/\\.") == std::string_view::npos; }

}  // namespace

bool tillLocalSetting(std::string_view key) {
  for (std::string_view p : kTillLocal) {
    if (key.starts_with(p)) return true;
  }
  return false;
}

// The key decides first: a till-local key passes without a look at the till's role, and the other
// keys get the answer of requirePrimaryDirective.
Status refuseShopWideDirectiveOnAdditionalTill(const Context& ctx, const pages::Deps& deps, std::string_view key) {
  if (tillLocalSetting(key)) return Ok();
  return pages::requirePrimaryDirective(ctx, deps);
}

void auditCloudDirective(const Context& ctx, db::Querier& q, std::string_view entity_type, std::string_view entity_id,
                         std::string_view action, const nlohmann::json& given) {
  // Works on a copy, since "via" may be added. A value that isn't an object, null for example,
  // becomes an empty object, because named fields can't be set on an array or a string.
  nlohmann::json details = given.is_object() ? given : nlohmann::json::object();
  // A caller that sets its own "via" keeps it.
  if (!details.contains("via")) details["via"] = "cloud";
  std::string at = FormatRFC3339UTC(clock::Now());
  auto id = db::NewUUID();
  // A failure to make the id is turned into a Status as well, so it ends in the same log line as a
  // failed insert.
  Status st = id ? audit::AuditRepo().InsertAudit(ctx, q,
                                                  {.ActorID = "system",
                                                   .EntityType = entity_type,
                                                   .EntityID = entity_id,
                                                   .Action = action,
                                                   .CreatedAt = at,
                                                   .ID = *id},
                                                  details)
                 : Status(Fail(id.error()));
  if (!st) logging::L().Errorf("[cloudsync] audit {} {} {}: {}", action, entity_type, entity_id, st.error());
}

void auditCloudDirectiveOnPool(const Context& ctx, const pages::Deps& d, std::string_view entity_type,
                               std::string_view entity_id, std::string_view action, const nlohmann::json& details) {
  if (d.Db) auditCloudDirective(ctx, *d.Db, entity_type, entity_id, action, details);
}

// Exactly 36 characters, with dashes at positions 8, 13, 18 and 23 and 0-9 or a-f elsewhere, which
// gives groups of 8-4-4-4-12. An upper-case "A" is refused. The version and variant digits are not
// looked at.
Status requireNewRecordID(std::string_view id) {
  bool ok = id.size() == 36;
  for (size_t i = 0; ok && i < id.size(); ++i) {
    char c = id[i];
    ok = (i == 8 || i == 13 || i == 18 || i == 23) ? c == '-' : ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'));
  }
  if (!ok) return Fail(Error("bad id"));
  return Ok();
}

bool taxRateRefused(std::string_view country, int64_t rate_bp, std::optional<int64_t> takeaway_bp) {
  return fiscal::TaxRatesRefused(country, rate_bp, takeaway_bp);
}

std::shared_ptr<directivekey::Store> NewDirectiveKeyStore() {
  return std::make_shared<directivekey::Store>(paths::Data({"secrets", "directive-x25519.key"}));
}

cloudsync::Hooks buildCloudHooks(const pages::Deps& deps, const pages::PluginServices& plugins, Rederive rederive,
                                 std::shared_ptr<directivekey::Store> key) {
  using namespace cloudsync;
  // The lambdas copy this pointer and not the structure, so they see the state of deps at the
  // moment they run.
  const pages::Deps* d = &deps;
  Hooks h;
  fillCatalogueHooks(h, d);
  fillStockHooks(h, d);
  fillSettingsHooks(h, d, rederive);
  fillPeopleHooks(h, d, key);
  fillDeviceHooks(h, d, &plugins, key);
  h.NoticeLang = [] { return l10n::DefaultLocale(); };
  // The revocation runs on q, the same querier as its audit row, so both belong to one
  // transaction. The row is written only when the revocation succeeded, and a failure goes back
  // unchanged.
  h.DiagnosticModeRevoke = [d](const Context& ctx, Q q, const std::string& session) -> Text {
    if (!d->Db) return Fail(Error("no database"));
    auto r = diagnostics::Revoke(ctx, KVOn(*d->Db, q), session);
    if (r) auditCloudDirective(ctx, q, "diagnostics", session, "diagnostics_revoked", {{"session_id", session}});
    return r;
  };
  // The country is read at each call, so a change of country applies to the next rate checked.
  h.CatalogTaxRateRefused = [d](int64_t rate, std::optional<int64_t> takeaway) {
    return taxRateRefused(d->CurrentState().Country, rate, takeaway);
  };
  // Every basket of this process: the register's, the kiosk's and the
  // self-order sessions'; held sales refuse a deletion in the store itself.
  h.CatalogItemInLiveBasket = [d](const Context& ctx, const std::string& item) -> Result<bool> {
    if (!d->Db) return false;
    return catalog::ItemInLiveBasket(ctx, *d->Db, item);
  };
  // This hook is handed no context, so it makes its own. The upload is removed only if the new
  // path is the item's own thumbnail: for item "a1" that is "/public/assets/items/a1/thumb.png".
  // With another path the upload stays, while the basket photo is refreshed in both cases if there
  // is a database.
  h.CatalogItemPhotoReplaced = [d](const std::string& item, const std::string& path) {
    Context ctx;
    if (plainID(item) && path == "/public/assets/items/" + item + "/thumb.png") {
      pages::catalogedit::RemoveItemUpload(item);
    }
    if (d->Db) pages::catalogedit::RefreshBasketPhoto(ctx, *d, catalog::CatalogRepo(), *d->Db, item);
  };
  h.ApplyChannelOrder = [d](const Context& ctx, const ChannelOrderDirective& in) {
    return pages::channelorders::cloudApplyChannelOrder(ctx, *d, in);
  };
  // Stays unset without a button store, since the lambda dereferences d->Buttons unchecked.
  if (deps.Buttons) {
    h.ItemTilePositions = [d](const Context& ctx) { return d->Buttons->TilePositions(ctx); };
  }
  // A report counts as sent once the check-in that carried it was accepted.
  auto gates = std::make_shared<reportGates>();
  // The three hooks below share one gates object, and each holds a reference that keeps it alive.
  // DeviceExtra is given it while the check-in is put together, ReportPostFailed marks a failed
  // post, and AfterTick commits with true only for a tick that completed without an error.
  h.DeviceExtra = [d, key, gates](const Context& ctx) { return DeviceExtra(ctx, *d, key.get(), gates.get()); };
  h.AfterTick = [gates](const Context&, bool completed, const std::optional<Error>& err) {
    gates->commit(completed && !err);
  };
  h.ReportPostFailed = [gates] { gates->markPostFailed(); };
  h.ShopCurrency = [d](const Context& ctx) { pages::cloudstatus::reconcileShopCurrency(ctx, *d); };
  h.FiscalTSEReady = [d](const Context& ctx) { return pages::signing::applyFiscalTSEReady(ctx, *d); };
  return h;
}

namespace {

// A new credential ends a sign-in lock-out and wakes the sync agent.
class credentialWake final : public enroll::CredentialWatch {
 public:
  explicit credentialWake(std::shared_ptr<pages::WakeChannel> wake) : wake_(std::move(wake)) {}
  void CredentialChanged() const override {
    // Ended before the wake is sent, so that the agent doesn't wake into a lock-out that still
    // stands.
    cloudsync::EndAuthLockout();
    (void)wake_->TrySend();  // false when a wake is pending already
  }

 private:
  std::shared_ptr<pages::WakeChannel> wake_;
};

}  // namespace

void StartCloudSync(const Context& ctx, const pages::Deps& deps, const pages::PluginServices& plugins,
                    Rederive rederive, tasks::Group& wg) {
  if (!deps.Db || !deps.Cfg) return;
  cloudsync::Hooks h = buildCloudHooks(deps, plugins, std::move(rederive), NewDirectiveKeyStore());
  // The hook that waits and the credential watch share this one channel, so a changed credential
  // cuts short the wait of the agent.
  if (auto wake = deps.CloudSyncNow) {
    h.Kick = [wake](const Context& c, std::chrono::nanoseconds limit) { return wake->Wait(c, limit); };
    // A new credential (registration, pairing, redemption, rotation) ends a
    // lock-out and asks for a check-in at once.
    enroll::UseCredentialWatch(std::make_shared<credentialWake>(wake));
  }
  // The realtime link hears of every tick and lends the sync its link version.
  if (std::shared_ptr<cloudlink::Client> link = deps.CloudLink) {
    h.BeforeTick = [link] { link->TickStarting(); };
    // The handler set by buildCloudHooks is moved into the capture before the assignment replaces
    // it. Without that chaining the report gates would never be committed. It runs first, then the
    // link is told whether the tick completed without an error.
    h.AfterTick = [link, after = std::move(h.AfterTick)](const Context& c, bool completed, const std::optional<Error>& err) {
      if (after) after(c, completed, err);
      link->CheckedIn(completed && !err);
    };
    h.LinkVersion = [link] { return link->LinkVersion(); };
  }
  // The table is moved into the agent here, so every hook has to be set before this call.
  cloudsync::Start(ctx, *deps.Cfg, *deps.Db, wg, std::move(h));
}

}  // namespace cv::clouddirectives
