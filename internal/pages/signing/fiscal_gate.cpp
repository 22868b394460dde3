/*
 * Reads the shop's fiscal settings, hands them to the fiscal rules and turns the verdict into what
 * the till may do. evaluateFiscalGate builds a reader over deps, takes the country from the
 * runtime state and the time from the clock, and asks the gate on the sale services.
 * enforceFiscalGate and activeOverrideEnd both start from that answer, one to refuse a sale, the
 * other to show how long an override lasts. The customer-documents question takes its own path
 * through the country settings rows and does not consult the gate.
 */
#include "internal/pages/signing/fiscal_gate.h"

#include <fmt/format.h>

#include "internal/clock/clock.h"
#include "internal/db/db.h"
#include "internal/fiscal/market_rules.h"
#include "internal/base/text.h"
#include "internal/logging/logger.h"
#include "internal/pages/deps.h"
#include "internal/pages/sale_services.h"
#include "internal/settings/country_settings.h"
#include "internal/settings/settings_repo.h"
#include "internal/settings/store.h"

namespace cv::pages::signing {

const Error fiscalNeverConfiguredError(
    "fiscal gate: shop is system of record but no fiscal-signing device is configured");
const Error fiscalTSEFailingError("fiscal gate: fiscal-signing device is failing and no owner override is active");

// The returned reader captures its own handle on the store or the database, not deps. With neither
// of them every key reads as not stored instead of failing.
FiscalSettingsReader fiscalSettingsReader(const Deps& deps) {
  if (deps.Settings) {
    return [store = deps.Settings](const Context& ctx, std::string_view key) { return store->Get(ctx, key); };
  }
  return [db = deps.Db](const Context& ctx, std::string_view key) -> Result<std::optional<std::string>> {
    if (!db) return std::optional<std::string>();
    return settings::SettingsRepo(*db).Get(ctx, *db, key);
  };
}

namespace {

class depsReader final : public fiscal::SettingsReader {
 public:
  depsReader(FiscalSettingsReader get, std::shared_ptr<db::DB> db) : get_(std::move(get)), db_(std::move(db)) {}
  Result<std::optional<std::string>> Get(const Context& ctx, std::string_view key) const override {
    return get_(ctx, key);
  }
  // Values come back in the order of the keys, so out[i] belongs to keys[i], and the first failed
  // read fails the whole call. One transaction means that a change made in between cannot mix old
  // and new settings. This path reads the database directly, past get_; only without a database
  // does it fall back to the base class.
  Result<std::vector<std::optional<std::string>>> GetTogether(const Context& ctx,
                                                              std::span<const std::string_view> keys) const override {
    if (!db_) return fiscal::SettingsReader::GetTogether(ctx, keys);
    auto tx = db::TxScope::BeginRead(ctx, *db_);
    if (!tx) return Fail(tx.error());
    settings::SettingsRepo repo(*db_);
    std::vector<std::optional<std::string>> out;
    for (std::string_view key : keys) {
      auto v = repo.Get(ctx, *tx, key);
      if (!v) return Fail(v.error());
      out.push_back(std::move(*v));
    }
    return out;
  }

 private:
  FiscalSettingsReader get_;
  std::shared_ptr<db::DB> db_;
};

class marketGate final : public FiscalGate {
 public:
  Result<FiscalGateAnswer> EvaluateGate(const Context& ctx, const fiscal::SettingsReader& settings,
                                        std::string_view country, Time now) const override {
    auto verdict = fiscal::EvaluateGate(ctx, settings, country, now);
    if (!verdict) return Fail(verdict.error());
    // The outcome is carried over by its number, so the two enums must agree; the assertion below
    // stops the build if one of the compared values moves.
    return FiscalGateAnswer{.Decision = static_cast<GateDecision>(verdict->Outcome),
                            .OverrideUntil = verdict->OverrideUntil,
                            .OverrideReason = std::move(verdict->OverrideReason),
                            .OverrideActor = std::move(verdict->OverrideActor)};
  }
};

class countryRows final : public fiscal::CountryDocumentsReader {
 public:
  explicit countryRows(db::DB& db) : db_(db) {}
  Result<std::optional<std::string>> ShadowCustomerDocuments(const Context& ctx,
                                                             std::string_view country) const override {
    return settings::CountrySettingsRepo().ShadowCustomerDocuments(ctx, db_, country);
  }

 private:
  db::DB& db_;
};

static_assert(static_cast<int>(fiscal::GateOutcome::OverrideActive) == static_cast<int>(GateDecision::kOverride) &&
              static_cast<int>(fiscal::GateOutcome::DeviceFailing) == static_cast<int>(GateDecision::kFailing) &&
              static_cast<int>(fiscal::GateOutcome::NeverConfigured) == static_cast<int>(GateDecision::kNeverConfigured));

}  // namespace

std::shared_ptr<const FiscalGate> NewMarketFiscalGate() { return std::make_shared<marketGate>(); }

std::unique_ptr<fiscal::SettingsReader> fiscalRulesReader(const Deps& deps) {
  return std::make_unique<depsReader>(fiscalSettingsReader(deps), deps.Db);
}

// Without a gate the default answer is kOpen. The reader is a temporary that lasts only until
// EvaluateGate returns, so a gate must not hold on to it.
Result<FiscalGateAnswer> evaluateFiscalGate(const Context& ctx, const Deps& deps, const SaleServices& sale) {
  if (!sale.Fiscal) return FiscalGateAnswer{};
  return sale.Fiscal->EvaluateGate(ctx, *fiscalRulesReader(deps), deps.CurrentState().Country, clock::Now());
}

std::optional<std::string> activeOverrideEnd(const Context& ctx, const Deps& deps, const SaleServices& sale) {
  auto gate = evaluateFiscalGate(ctx, deps, sale);
  if (!gate || gate->Decision != GateDecision::kOverride) return std::nullopt;
  // The offset is taken at the override's end, not at now, so a clock change in between still
  // gives the right wall time. The parts are padded: 3 March 2026 at 9:05 gives "2026-03-03
  // 09:05".
  CivilTime c = Civil(gate->OverrideUntil, LocalOffsetSeconds(gate->OverrideUntil));
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}", c.year, c.month, c.day, c.hour, c.minute);
}

bool customerDocumentsForbidden(const Context& ctx, const Deps& deps) {
  const std::string country = deps.CurrentState().Country;
  std::optional<countryRows> rows;
  if (deps.Db) rows.emplace(*deps.Db);
  auto answer =
      fiscal::CustomerDocuments(ctx, country, settings::BuiltinShadowDocumentsForbidden, rows ? &*rows : nullptr);
  if (answer.Err) {
    logging::L().Errorf("pages.customerDocumentsSuppressed: {} (documents stay allowed for {})", *answer.Err,
                        Quote(country));
  }
  return answer.Policy == fiscal::DocumentsPolicy::DocumentsForbidden;
}

// A failed evaluation is passed on as it is, apart from the two refusals. kOpen and kOverride come
// back whole, so the caller can still read the override's end, reason and actor.
Result<FiscalGateAnswer> enforceFiscalGate(const Context& ctx, const Deps& deps, const SaleServices& sale) {
  auto gate = evaluateFiscalGate(ctx, deps, sale);
  if (!gate) return gate;
  if (gate->Decision == GateDecision::kNeverConfigured) return Fail(fiscalNeverConfiguredError);
  if (gate->Decision == GateDecision::kFailing) return Fail(fiscalTSEFailingError);
  return gate;
}

}  // namespace cv::pages::signing
