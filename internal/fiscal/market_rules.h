#pragma once
// The country rules that decide whether the till may record a sale, a refund
// or a cash payout as the shop's legal record: the markets with fiscal
// obligations, the names of the settings that hold the shop's fiscal posture,
// the fiscal gate that turns them into a verdict for one moment, the tax
// rates a market's signing service accepts, and whether customer documents
// may be handed out at all. Stateless: the market table is fixed at start and
// everything else is read through the readers given. Safe from any thread.
//
// Country codes are looked up trimmed and upper-cased: stored codes come in
// either case, with blanks at times, and "de" is Germany. The per-market key
// names end in the lower-cased code, as stored files and other tills expect.

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/time.h"

namespace cv::fiscal {

struct MarketObligations {
  bool HardGate = false;              // sales may be refused by the gate
  bool PerSaleDeviceReceipt = false;  // every recorded sale is paid through the fiscal payment device
  bool TaxRateSwitch = false;         // dine-in and takeaway rates are switched by a tax plug-in
};

// "DE" {HardGate, TaxRateSwitch}, "TR" {HardGate, PerSaleDeviceReceipt};
// nothing for every other code.
MarketObligations ObligationsOf(std::string_view country);
bool RequiresHardGate(std::string_view country);
bool RequiresPerSaleDeviceReceipt(std::string_view country);
bool RequiresTaxRateSwitch(std::string_view country);

// The rates (basis points) a market's signing service accepts; none means no
// restriction.
std::optional<std::vector<int64_t>> AllowedTaxRateSetBP(std::string_view country);
// Whether the market's set leaves out the rate or the takeaway rate.
bool TaxRatesRefused(std::string_view country, int64_t rate_bp, std::optional<int64_t> takeaway_bp);

inline constexpr std::string_view kSystemOfRecordKey = "fiscal.system_of_record";
inline constexpr std::string_view kOverrideUntilKey = "fiscal.signing_override_until";
inline constexpr std::string_view kOverrideReasonKey = "fiscal.signing_override_reason";
inline constexpr std::string_view kOverrideActorKey = "fiscal.signing_override_actor";

// "fiscal.signing_device_configured." and "fiscal.signing_device_failing_since."
// followed by the code trimmed and lower-cased (the bare prefix for none).
std::string SigningDeviceConfiguredKey(std::string_view country);
std::string SigningDeviceFailingSinceKey(std::string_view country);

// True exactly for "1", "on" and "true", trimmed, in any case.
bool parseBoolSetting(std::string_view value);

// One stored setting: its value, or none when it is not stored.
class SettingsReader {
 public:
  virtual ~SettingsReader() = default;
  virtual Result<std::optional<std::string>> Get(const Context& ctx, std::string_view key) const = 0;
  // The keys as they stood at one moment, in the order asked. The default
  // reads them one after another; a reader over a database reads them in one
  // read transaction.
  virtual Result<std::vector<std::optional<std::string>>> GetTogether(const Context& ctx,
                                                                      std::span<const std::string_view> keys) const;
};

// A reader over a plain function, for callers that hold one.
class FuncSettingsReader final : public SettingsReader {
 public:
  using Getter = std::function<Result<std::optional<std::string>>(const Context&, std::string_view)>;
  explicit FuncSettingsReader(Getter get) : get_(std::move(get)) {}
  Result<std::optional<std::string>> Get(const Context& ctx, std::string_view key) const override {
    return get_(ctx, key);
  }

 private:
  Getter get_;
};

// parseBoolSetting of the key; false when it is not stored. A read error is
// "fiscal gate: read <key>: <cause>".
Result<bool> boolSetting(const Context& ctx, const SettingsReader& settings, std::string_view key);
Result<bool> IsSystemOfRecord(const Context& ctx, const SettingsReader& settings);

enum class GateOutcome : int { Allowed = 0, NeverConfigured = 1, DeviceFailing = 2, OverrideActive = 3 };

struct GateResult {
  GateOutcome Outcome = GateOutcome::Allowed;
  // For OverrideActive only: the parsed end, the reason and actor as stored.
  Time OverrideUntil{};
  std::string OverrideReason;
  std::string OverrideActor;
};

// The verdict for the country at now. A market without the hard gate is
// Allowed without a read; then the system-of-record flag, the market's
// configured flag, its failing-since text and the override decide (the three
// override keys read together, so one grant's end never meets another's
// reason). A read error is the result, never a verdict.
Result<GateResult> EvaluateGate(const Context& ctx, const SettingsReader& settings, std::string_view country,
                                Time now);

enum class DocumentsPolicy : int { DocumentsAllowed = 0, DocumentsForbidden = 1 };

// The shop's own rule for a country (column "shadow_customer_documents" of
// its country settings): "allowed", "forbidden", or none without a row.
class CountryDocumentsReader {
 public:
  virtual ~CountryDocumentsReader() = default;
  virtual Result<std::optional<std::string>> ShadowCustomerDocuments(const Context& ctx,
                                                                     std::string_view country) const = 0;
};

struct DocumentsAnswer {
  DocumentsPolicy Policy = DocumentsPolicy::DocumentsAllowed;
  std::optional<Error> Err;  // a failed read; the policy is then Allowed
};

// Forbidden when the built-in rule (true where the country's defaults forbid
// documents) says so, or the shop's row reads exactly "forbidden"; a read
// error never forbids.
DocumentsAnswer CustomerDocuments(const Context& ctx, std::string_view country,
                                  const std::function<bool(std::string_view)>& builtin,
                                  const CountryDocumentsReader* reader);

}  // namespace cv::fiscal
