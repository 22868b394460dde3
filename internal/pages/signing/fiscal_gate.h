#pragma once
// The fiscal gate as the till screens see it: may this till record a sale
// right now, and is an owner's signing override active. The decision itself
// is the fiscal rules' (FiscalGate, the market rules the start installs on
// the sale services); a record without one lets every sale be recorded, as in
// a country without fiscal obligations.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/time.h"

namespace cv::fiscal {
class SettingsReader;
}
namespace cv::pages {
struct Deps;
struct SaleServices;
}  // namespace cv::pages

namespace cv::pages::signing {


enum class GateDecision : int { kOpen = 0, kNeverConfigured = 1, kFailing = 2, kOverride = 3 };

struct FiscalGateAnswer {
  GateDecision Decision = GateDecision::kOpen;
  // Set for kOverride only.
  Time OverrideUntil{};
  std::string OverrideReason;
  std::string OverrideActor;
};

// Reads one setting; nothing when it is not stored.
using FiscalSettingsReader = std::function<Result<std::optional<std::string>>(const Context&, std::string_view key)>;

// The decision for the shop's country at now. Safe from any thread.
class FiscalGate {
 public:
  virtual ~FiscalGate() = default;
  virtual Result<FiscalGateAnswer> EvaluateGate(const Context& ctx, const fiscal::SettingsReader& settings,
                                                std::string_view country, Time now) const = 0;
};
// The fiscal package's market rules (fiscal::EvaluateGate) as the gate.
std::shared_ptr<const FiscalGate> NewMarketFiscalGate();

// "fiscal gate: shop is system of record but no fiscal-signing device is configured"
extern const Error fiscalNeverConfiguredError;
// "fiscal gate: fiscal-signing device is failing and no owner override is active"
extern const Error fiscalTSEFailingError;

// The shared settings store of deps when it has one, else the settings of its database.
FiscalSettingsReader fiscalSettingsReader(const Deps& deps);
// The same for the fiscal rules; keys read together come from one read
// transaction of deps' database. Holds what it reads through, not deps.
std::unique_ptr<fiscal::SettingsReader> fiscalRulesReader(const Deps& deps);
// The decision of sale's gate for the runtime state's country; a read error
// is never a decision.
Result<FiscalGateAnswer> evaluateFiscalGate(const Context& ctx, const Deps& deps, const SaleServices& sale);
// While an override lets sales through: its end in local time ("YYYY-MM-DD
// HH:MM"), for the screens' banner; none otherwise, also on a read error.
std::optional<std::string> activeOverrideEnd(const Context& ctx, const Deps& deps, const SaleServices& sale);
// The same, refusing the decisions that forbid a sale with the two errors above.
Result<FiscalGateAnswer> enforceFiscalGate(const Context& ctx, const Deps& deps, const SaleServices& sale);

// Whether the shop's country forbids customer documents: its built-in rule or
// its country settings row. A failed read is logged and allows them.
bool customerDocumentsForbidden(const Context& ctx, const Deps& deps);

}  // namespace cv::pages::signing
