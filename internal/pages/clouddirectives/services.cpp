/*
 * Connects the cloud sync agent to the page layer. Small adapter classes implement the agent's
 * interfaces by forwarding to page functions, buildCloudServices bundles them with the directive
 * handlers, and StartCloudSync adds the wake-up and hands the bundle to the agent. The adapters
 * keep plain pointers to the dependencies and sale services, so those must stay alive while the
 * agent runs. The settings directives and the directive key store are shared between two services
 * each, so both sides see the same state. The free functions are the rules and the audit trail
 * that directive handlers rely on.
 */
#include "internal/pages/clouddirectives/services.h"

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
#include "internal/pages/selforder/guest_order.h"
#include "internal/pages/plugin_services.h"
#include "internal/pages/sale_services.h"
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

// Matched as prefixes: an entry ending in a dot or underscore covers a family of keys, and one
// such as "theme" covers every key that begins with it. A match counts from the start of the key,
// so "sync." does not cover "cloudsync.", which has its own entry.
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
  // Keeps the address of q, so the object must not outlive the querier it was built on.
  KVOn(db::DB& db, db::Querier& q) : repo_(db), q_(&q) {}
  // Reads through the same querier as Set, so a value written earlier in the transaction is seen.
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

// A till-local key passes on any till without its role being looked at. For example "printer.mode"
// is accepted at once, while a key outside the list goes on to requirePrimaryDirective, whose
// refusal is returned unchanged.
Status refuseShopWideDirectiveOnAdditionalTill(const Context& ctx, const pages::Deps& deps, std::string_view key) {
  if (tillLocalSetting(key)) return Ok();
  return pages::requirePrimaryDirective(ctx, deps);
}

void auditCloudDirective(const Context& ctx, db::Querier& q, std::string_view entity_type, std::string_view entity_id,
                         std::string_view action, const nlohmann::json& given) {
  // Details that are not an object, null included, are replaced by an empty object, since a key is
  // added to them next.
  nlohmann::json details = given.is_object() ? given : nlohmann::json::object();
  // A "via" the caller has set is kept; "cloud" is the default.
  if (!details.contains("via")) details["via"] = "cloud";
  std::string at = FormatRFC3339UTC(clock::Now());
  auto id = db::NewUUID();
  // A failure to make an id and a failure to insert both end in st, so either is logged by the one
  // line below. The function returns nothing, and its callers cannot tell.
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

// For callers without a transaction of their own: the row is written directly on the database.
// With no database nothing is recorded.
void auditCloudDirectiveOnPool(const Context& ctx, const pages::Deps& d, std::string_view entity_type,
                               std::string_view entity_id, std::string_view action, const nlohmann::json& details) {
  if (d.Db) auditCloudDirective(ctx, *d.Db, entity_type, entity_id, action, details);
}

// Accepts the canonical UUID form alone: 36 characters, hyphens at positions 8, 13, 18 and 23,
// lower-case hex digits elsewhere. Upper-case letters, braces and a form without hyphens are
// refused. The version digit is not looked at.
Status requireNewRecordID(std::string_view id) {
  bool ok = id.size() == 36;
  // ok in the condition ends the loop at the first wrong character, and a wrong length keeps it
  // from starting.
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

// Each call makes a new store object over the same file, so the caller makes one and shares it.
std::shared_ptr<directivekey::Store> NewDirectiveKeyStore() {
  return std::make_shared<directivekey::Store>(paths::Data({"secrets", "directive-x25519.key"}));
}

// The revocation and its audit row both go through q, so they are committed or rolled back
// together. The row is written only when the revocation succeeded, and the result of Revoke, error
// or text, goes back to the caller unchanged.
Text RevokeDiagnosticSession(const Context& ctx, const pages::Deps& d, db::Querier& q, const std::string& session) {
  if (!d.Db) return Fail(Error("no database"));
  auto r = diagnostics::Revoke(ctx, KVOn(*d.Db, q), session);
  if (r) auditCloudDirective(ctx, q, "diagnostics", session, "diagnostics_revoked", {{"session_id", session}});
  return r;
}

namespace {

// Answers the agent's questions about the running till before the catalogue is changed, and brings
// open baskets up to date after a photo has changed.
class catalogueGuards final : public cloudsync::CatalogueGuards {
 public:
  catalogueGuards(const pages::Deps* d, const pages::SaleServices* sale) : d_(d), sale_(sale) {}
  // Every basket of this process: the register's, the kiosk's and the
  // self-order sessions'; held sales refuse a deletion in the store itself.
  Result<bool> ItemInLiveBasket(const Context& ctx, const std::string& item) override {
    // Without a database no item is reported as being in a basket.
    if (!d_->Db) return false;
    return catalog::ItemInLiveBasket(ctx, *d_->Db, item);
  }
  bool TaxRateRefused(int64_t rate, std::optional<int64_t> takeaway) override {
    // The country is read at each call, so a change of it takes effect without rebuilding the
    // services.
    return taxRateRefused(d_->CurrentState().Country, rate, takeaway);
  }
  void ItemPhotoReplaced(const std::string& item, const std::string& path) override {
    // The interface passes no context here, so a fresh one is used, which carries no deadline or
    // cancellation from the caller.
    Context ctx;
    // The upload is removed only when the new path is exactly the item's own thumbnail: for item
    // "a1" that is "/public/assets/items/a1/thumb.png". plainID refuses an empty id and any slash,
    // backslash or dot, so an id such as ".." cannot lead the removal to another folder.
    if (plainID(item) && path == "/public/assets/items/" + item + "/thumb.png") {
      pages::catalogedit::RemoveItemUpload(item);
    }
    // Runs for every new path, also when no upload was removed, so that open baskets do not keep
    // showing the old photo.
    if (d_->Db) pages::catalogedit::RefreshBasketPhoto(ctx, *d_, *sale_, catalog::CatalogRepo(), *d_->Db, item);
  }

 private:
  const pages::Deps* d_;
  const pages::SaleServices* sale_;  // the table sessions' baskets
};

class channelOrders final : public cloudsync::ChannelOrders {
 public:
  channelOrders(const pages::Deps* d, const pages::SaleServices* sale) : d_(d), sale_(sale) {}
  // The directive is passed on whole; its result or error returns to the agent as it is.
  Text ApplyChannelOrder(const Context& ctx, const cloudsync::ChannelOrderDirective& in) override {
    return pages::channelorders::cloudApplyChannelOrder(ctx, *d_, *sale_, in);
  }

 private:
  const pages::Deps* d_;
  const pages::SaleServices* sale_;
};

// The device facts of each check-in, and the tick's end: the settings'
// effects outside their transactions, then the report gates.
class tickParty final : public cloudsync::TickParty {
 public:
  tickParty(const pages::Deps* d, const pages::SaleServices* sale, std::shared_ptr<directivekey::Store> key,
            std::shared_ptr<TillSettingsDirectives> settings)
      : d_(d), sale_(sale), key_(std::move(key)), settings_(std::move(settings)) {
    // Set before the first check-in, because DeviceExtra hands gates_ on for building the report.
    gates_.tiles = sale->Buttons;
  }
  // The gates are passed by pointer: what is noted in them while the facts are built is settled
  // later by AfterTick, or marked by ReportPostFailed. They must therefore be the same object
  // throughout.
  nlohmann::ordered_json DeviceExtra(const Context& ctx) override {
    return clouddirectives::DeviceExtra(ctx, *d_, key_.get(), &gates_);
  }
  std::string NoticeLang() override { return l10n::DefaultLocale(); }
  void ShopCurrency(const Context& ctx) override { pages::cloudstatus::reconcileShopCurrency(ctx, *d_, *sale_); }
  void ReportPostFailed() override { gates_.markPostFailed(); }
  void AfterTick(const Context& ctx, bool completed, const std::optional<Error>& err) override {
    // Runs whether or not the tick completed, since directives may already have been committed
    // before a later step failed. settings_ has to be the object that applied them, which is why
    // buildCloudServices passes the same one to both places.
    if (settings_) settings_->RunAfterCommit(ctx);
    // A report counts as sent once the check-in that carried it was accepted.
    gates_.commit(completed && !err);
  }

 private:
  const pages::Deps* d_;
  const pages::SaleServices* sale_;  // the table sessions, for the currency's open-sale check
  std::shared_ptr<directivekey::Store> key_;
  std::shared_ptr<TillSettingsDirectives> settings_;
  reportGates gates_;
};

// The guests' orders from the cloud, placed as parked counter orders for
// their tables and announced to the sale services' signer.
class guestOrders final : public cloudsync::GuestOrders {
 public:
  guestOrders(const pages::Deps* d, const pages::SaleServices* sale) : d_(d), sale_(sale) {}
  // Translates between the agent's order type and the page layer's, so that neither has to know
  // the other.
  Result<cloudsync::GuestOrderOutcome> PlaceGuestOrder(const Context& ctx, const cloudsync::GuestOrder& o) override {
    std::vector<pages::selforder::GuestOrderLine> lines;
    lines.reserve(o.Lines.size());
    for (const auto& l : o.Lines) lines.push_back({l.ItemID, l.VariantID, l.Qty, l.ModifierOptionIDs});
    auto placed =
        pages::selforder::cloudGuestOrder(ctx, *d_, *sale_, o.ID, o.DirectiveID, o.TableToken, lines, o.Locale);
    // An error here means that the order could not be processed. A refusal is not an error: it
    // returns as a normal outcome with its code in Refusal.
    if (!placed) return Fail(placed.error());
    return cloudsync::GuestOrderOutcome{.Refusal = placed->Code,
                                        .DisplayNo = placed->DisplayNo,
                                        .TotalMinor = placed->TotalMinor,
                                        .Currency = placed->Currency};
  }

 private:
  const pages::Deps* d_;
  const pages::SaleServices* sale_;  // the table sessions' baskets
};

// A request for a tick now.
class syncWake final : public cloudsync::SyncWake {
 public:
  explicit syncWake(std::shared_ptr<pages::WakeChannel> wake) : wake_(std::move(wake)) {}
  // Blocks until a wake is sent or the limit passes, as the channel decides; its answer goes back
  // unchanged.
  bool Wait(const Context& ctx, std::chrono::nanoseconds limit) override { return wake_->Wait(ctx, limit); }

 private:
  std::shared_ptr<pages::WakeChannel> wake_;
};

}  // namespace

cloudsync::Services buildCloudServices(const pages::Deps& deps, const pages::PluginServices& plugins,
                                       const pages::SaleServices& sale, Rederive rederive,
                                       std::shared_ptr<directivekey::Store> key) {
  // The reference becomes a pointer that nearly every service stores, so deps must outlive the
  // returned services, and so must plugins.
  const pages::Deps* d = &deps;
  // Made ahead of the bundle because two fields share it: Settings applies the directives and Till
  // runs their effects once the tick ends. Wake stays null here and is filled in by
  // StartCloudSync.
  auto settings = NewSettingsDirectives(d, std::move(rederive));
  return {.Catalogue = NewCatalogueDirectives(d, &sale),
          .Guards = std::make_shared<catalogueGuards>(d, &sale),
          .Stock = NewStockDirectives(d, &sale),
          .Settings = settings,
          .People = NewPeopleDirectives(d, key),
          .Devices = NewDeviceDirectives(d),
          .Plugins = NewPluginDirectives(d, &plugins),
          .Channels = std::make_shared<channelOrders>(d, &sale),
          .Guests = std::make_shared<guestOrders>(d, &sale),
          .Till = std::make_shared<tickParty>(d, &sale, key, settings),
          .Wake = nullptr,
          .Link = deps.CloudLink,
          .Tiles = sale.Buttons};
}

namespace {

// A new credential ends a sign-in lock-out and wakes the sync agent.
class credentialWake final : public enroll::CredentialWatch {
 public:
  explicit credentialWake(std::shared_ptr<pages::WakeChannel> wake) : wake_(std::move(wake)) {}
  // The lock-out is lifted before the wake is sent; the other way round the woken agent could
  // still meet it. A wake already pending serves just as well, so a false result is ignored.
  void CredentialChanged() const override {
    cloudsync::EndAuthLockout();
    (void)wake_->TrySend();  // false when a wake is pending already
  }

 private:
  std::shared_ptr<pages::WakeChannel> wake_;
};

}  // namespace

void StartCloudSync(const Context& ctx, const pages::Deps& deps, const pages::PluginServices& plugins,
                    const pages::SaleServices& sale, Rederive rederive, tasks::Group& wg) {
  // Without a database or configuration no sync is started, and the caller is not told.
  if (!deps.Db || !deps.Cfg) return;
  cloudsync::Services s = buildCloudServices(deps, plugins, sale, std::move(rederive), NewDirectiveKeyStore());
  // The agent's wait and the credential watch share this one channel, so a new credential cuts the
  // agent's wait short. Without the channel Wake stays null and no watch is installed.
  if (auto wake = deps.CloudSyncNow) {
    s.Wake = std::make_shared<syncWake>(wake);
    // A new credential (registration, pairing, redemption, rotation) ends a
    // lock-out and asks for a check-in at once.
    enroll::UseCredentialWatch(std::make_shared<credentialWake>(wake));
  }
  // Comes last because s is moved into the agent here; Wake has to be set and the credential watch
  // in place before the loop begins.
  cloudsync::Start(ctx, *deps.Cfg, *deps.Db, wg, std::move(s));
}

}  // namespace cv::clouddirectives
