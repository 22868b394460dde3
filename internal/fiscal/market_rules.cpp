/*
 * Decides what a country's fiscal rules demand and permit, from a fixed table and from settings
 * read on demand. EvaluateGate asks in a fixed order: the table, the system-of-record flag,
 * whether a device was configured, whether it is failing, and last the override; the first answer
 * that settles the verdict ends the reading. Table lookups use the upper-cased code and setting
 * keys the lower-cased one, both trimmed, so " de " reaches the same market either way. Read
 * errors are returned as the result, except in CustomerDocuments, which reports them beside an
 * Allowed policy.
 */
#include "internal/fiscal/market_rules.h"

#include <algorithm>
#include <array>
#include <map>

#include <fmt/format.h>

#include "internal/base/text.h"

namespace cv::fiscal {

namespace {

std::string upperCode(std::string_view country) {
  std::string code(TrimSpace(country));
  // Touches ASCII letters only, so the result does not depend on the locale and other bytes stay
  // as they are.
  for (char& c : code) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return code;
}

// Built on the first call, with the language guarding against two threads doing it at once, and
// constant from then on.
const std::map<std::string, MarketObligations, std::less<>>& markets() {
  static const std::map<std::string, MarketObligations, std::less<>> table = {
      {"DE", {.HardGate = true, .TaxRateSwitch = true}},
      {"TR", {.HardGate = true, .PerSaleDeviceReceipt = true}},
  };
  return table;
}

Error readError(std::string_view key, const Error& cause) {
  return Errorw(fmt::format("fiscal gate: read {}: {}", key, cause.message()), {cause});
}

}  // namespace

MarketObligations ObligationsOf(std::string_view country) {
  auto it = markets().find(upperCode(country));
  return it == markets().end() ? MarketObligations{} : it->second;
}

bool RequiresHardGate(std::string_view country) { return ObligationsOf(country).HardGate; }
bool RequiresPerSaleDeviceReceipt(std::string_view country) { return ObligationsOf(country).PerSaleDeviceReceipt; }
bool RequiresTaxRateSwitch(std::string_view country) { return ObligationsOf(country).TaxRateSwitch; }

std::optional<std::vector<int64_t>> AllowedTaxRateSetBP(std::string_view country) {
  // Having the gate does not imply a rate set: "TR" gets nullopt here, so TaxRatesRefused accepts
  // any rate for it.
  if (upperCode(country) == "DE") return std::vector<int64_t>{1900, 700, 1070, 550, 0};
  return std::nullopt;
}

bool TaxRatesRefused(std::string_view country, int64_t rate_bp, std::optional<int64_t> takeaway_bp) {
  auto allowed = AllowedTaxRateSetBP(country);
  if (!allowed) return false;
  auto in = [&](int64_t bp) { return std::find(allowed->begin(), allowed->end(), bp) != allowed->end(); };
  // A takeaway rate that is not given is not checked. For "DE", 1900 with 700 passes, while 1900
  // with 800 is refused for the 800.
  return !in(rate_bp) || (takeaway_bp && !in(*takeaway_bp));
}

std::string SigningDeviceConfiguredKey(std::string_view country) {
  return "fiscal.signing_device_configured." + ToLowerASCII(TrimSpace(country));
}

std::string SigningDeviceFailingSinceKey(std::string_view country) {
  return "fiscal.signing_device_failing_since." + ToLowerASCII(TrimSpace(country));
}

bool parseBoolSetting(std::string_view value) {
  std::string v = ToLowerASCII(TrimSpace(value));
  return v == "1" || v == "on" || v == "true";
}

Result<std::vector<std::optional<std::string>>> SettingsReader::GetTogether(
    const Context& ctx, std::span<const std::string_view> keys) const {
  std::vector<std::optional<std::string>> out;
  for (std::string_view key : keys) {
    // The first failed read discards what was gathered, so a successful result has one entry per
    // key in the order asked. EvaluateGate relies on that when it picks entries by position.
    auto v = Get(ctx, key);
    if (!v) return Fail(v.error());
    out.push_back(std::move(*v));
  }
  return out;
}

Result<bool> boolSetting(const Context& ctx, const SettingsReader& settings, std::string_view key) {
  auto v = settings.Get(ctx, key);
  if (!v) return Fail(readError(key, v.error()));
  return v->has_value() && parseBoolSetting(**v);
}

Result<bool> IsSystemOfRecord(const Context& ctx, const SettingsReader& settings) {
  return boolSetting(ctx, settings, kSystemOfRecordKey);
}

Result<GateResult> EvaluateGate(const Context& ctx, const SettingsReader& settings, std::string_view country,
                                Time now) {
  if (!RequiresHardGate(country)) return GateResult{};
  auto record = IsSystemOfRecord(ctx, settings);
  if (!record) return Fail(record.error());
  if (!*record) return GateResult{};
  auto configured = boolSetting(ctx, settings, SigningDeviceConfiguredKey(country));
  if (!configured) return Fail(configured.error());
  if (!*configured) return GateResult{.Outcome = GateOutcome::NeverConfigured};
  const std::string failing_key = SigningDeviceFailingSinceKey(country);
  auto failing = settings.Get(ctx, failing_key);
  if (!failing) return Fail(readError(failing_key, failing.error()));
  // The text is not parsed as a time: any non-blank value, even "x", means the device is failing.
  if (!failing->has_value() || TrimSpace(**failing).empty()) return GateResult{};

  // The override as one grant left it: its end, reason and actor together.
  constexpr std::array<std::string_view, 3> override_keys = {kOverrideUntilKey, kOverrideReasonKey,
                                                             kOverrideActorKey};
  // The order of override_keys fixes the positions used below: 0 is the end, 1 the reason, 2 the
  // actor.
  auto grant = settings.GetTogether(ctx, override_keys);
  // The three keys count as one read, so a failure of any of them is reported under the key of the
  // end.
  if (!grant) return Fail(readError(kOverrideUntilKey, grant.error()));
  std::string_view until = (*grant)[0] ? TrimSpace(*(*grant)[0]) : std::string_view();
  auto end = until.empty() ? std::nullopt : ParseRFC3339(until);
  // The end is exclusive: an override until 12:00:00 no longer holds at 12:00:00. A missing or
  // unparseable end counts as no override.
  if (!end || !(now < end->time)) return GateResult{.Outcome = GateOutcome::DeviceFailing};
  return GateResult{.Outcome = GateOutcome::OverrideActive,
                    .OverrideUntil = end->time,
                    .OverrideReason = (*grant)[1].value_or(""),
                    .OverrideActor = (*grant)[2].value_or("")};
}

DocumentsAnswer CustomerDocuments(const Context& ctx, std::string_view country,
                                  const std::function<bool(std::string_view)>& builtin,
                                  const CountryDocumentsReader* reader) {
  const std::string code = upperCode(country);
  // Asked before the reader, so a failing read cannot lift a built-in prohibition.
  if (builtin && builtin(code)) return {.Policy = DocumentsPolicy::DocumentsForbidden};
  if (!reader || code.empty()) return {};
  auto v = reader->ShadowCustomerDocuments(ctx, code);
  if (!v) {
    return {.Err = Errorw(fmt::format("read shadow_customer_documents for {}: {}", code, v.error().message()),
                          {v.error()})};
  }
  if (v->has_value() && TrimSpace(**v) == "forbidden") return {.Policy = DocumentsPolicy::DocumentsForbidden};
  return {};
}

}  // namespace cv::fiscal
