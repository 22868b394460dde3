// The market rules over scripted settings: the gate's decision table row by
// row with a read error at every step it reads, country codes in any case and
// with blanks, an override ending exactly now; the customer-documents rule;
// the key builders and the tax-rate sets.

#include "internal/fiscal/market_rules.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>

namespace cv::fiscal {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Stored values, keys that fail to read, and every key read (one read of
// several keys together counts as one entry joined by "+").
class scriptedSettings final : public SettingsReader {
 public:
  // Stored text by key; a key left out reads as not stored.
  std::map<std::string, std::string, std::less<>> values;
  // Failing wins over a stored value, so a key may appear in both.
  std::set<std::string, std::less<>> failing;
  // Mutable because the reader's methods are const but still have to record what was asked.
  mutable std::vector<std::string> reads;

  // The key is recorded before the lookup, so a read that fails is counted too.
  Result<std::optional<std::string>> Get(const Context&, std::string_view key) const override {
    reads.emplace_back(key);
    return lookup(key);
  }
  // The inherited version would call Get for each key and leave three entries; the single joined
  // entry lets a test tell a grouped read from separate ones.
  Result<std::vector<std::optional<std::string>>> GetTogether(const Context&,
                                                              std::span<const std::string_view> keys) const override {
    std::string joined;
    std::vector<std::optional<std::string>> out;
    for (std::string_view k : keys) {
      joined += (joined.empty() ? "" : "+") + std::string(k);
      auto v = lookup(k);
      if (!v) {
        // On a failure the entry holds the keys up to and including the failing one.
        reads.push_back(joined);
        return Fail(v.error());
      }
      out.push_back(*v);
    }
    reads.push_back(joined);
    return out;
  }

 private:
  Result<std::optional<std::string>> lookup(std::string_view key) const {
    if (failing.contains(key)) return Fail(Error("disk I/O error"));
    auto it = values.find(key);
    return it == values.end() ? std::optional<std::string>() : std::optional<std::string>(it->second);
  }
};

// A fixed now, so the override rows can lie a minute ahead of it, exactly on it or behind it.
const Time kNow = ParseRFC3339("2026-03-01T12:00:00Z")->time;
// Has to follow the order in which EvaluateGate lists its override keys, as the names are joined
// in the order asked.
constexpr std::string_view kOverrideRead =
    "fiscal.signing_override_until+fiscal.signing_override_reason+fiscal.signing_override_actor";

// The read count shows where the gate stopped: 0 when the country has no hard gate, 1 after the
// system-of-record flag, 2 after the configured flag, 3 after the failing-since text, and 4 once
// the override was read, its three keys counting as one.
TEST(Gate, DecisionTable) {
  // The baseline is a German shop whose device is failing and has no override. The failing-since
  // text is no time, because any non-blank text is enough.
  const std::map<std::string, std::string, std::less<>> failing_de = {
      {"fiscal.system_of_record", "1"},
      {"fiscal.signing_device_configured.de", "on"},
      {"fiscal.signing_device_failing_since.de", "x"}};
  // Works on a copy, and an extra entry replaces the baseline's. One row blanks the failing-since
  // text that way and so gets Allowed after three reads.
  auto with = [&](std::map<std::string, std::string, std::less<>> extra) {
    auto m = failing_de;
    for (auto& [k, v] : extra) m[k] = v;
    return m;
  };
  struct Case {
    std::string name;
    std::string country;
    std::map<std::string, std::string, std::less<>> values;
    GateOutcome want;
    size_t reads;  // how many reads the verdict took
  };
  // The rows for countries without obligations carry the failing settings as well, so their
  // Allowed comes from the country and not from missing values.
  const std::vector<Case> cases = {
      {"a market without obligations reads nothing", "GB", failing_de, GateOutcome::Allowed, 0},
      {"OTHER", "OTHER", failing_de, GateOutcome::Allowed, 0},
      {"no country", "", failing_de, GateOutcome::Allowed, 0},
      {"not the system of record: unset", "DE", {}, GateOutcome::Allowed, 1},
      {"not the system of record: yes is no boolean", "DE", {{"fiscal.system_of_record", "yes"}},
       GateOutcome::Allowed, 1},
      {"never configured", "DE", {{"fiscal.system_of_record", "1"}}, GateOutcome::NeverConfigured, 2},
      {"another market's device does not count", "DE",
       {{"fiscal.system_of_record", "1"}, {"fiscal.signing_device_configured.tr", "true"}},
       GateOutcome::NeverConfigured, 2},
      {"configured, not failing", "DE", with({{"fiscal.system_of_record", " True "}, {"fiscal.signing_device_failing_since.de", "   "}}),
       GateOutcome::Allowed, 3},
      {"failing, no override", "DE", failing_de, GateOutcome::DeviceFailing, 4},
      {"a stored lower-case code is Germany", "de", failing_de, GateOutcome::DeviceFailing, 4},
      {"and so is one with blanks", " DE ", failing_de, GateOutcome::DeviceFailing, 4},
      {"override a minute ahead", "DE",
       with({{"fiscal.signing_override_until", "2026-03-01T12:01:00Z"},
             {"fiscal.signing_override_reason", " outage "},
             {"fiscal.signing_override_actor", "u-owner"}}),
       GateOutcome::OverrideActive, 4},
      {"override ending exactly now", "DE", with({{"fiscal.signing_override_until", "2026-03-01T12:00:00Z"}}),
       GateOutcome::DeviceFailing, 4},
      {"override that ended", "DE", with({{"fiscal.signing_override_until", "2026-03-01T11:00:00+00:00"}}),
       GateOutcome::DeviceFailing, 4},
      {"override end that is no time", "DE", with({{"fiscal.signing_override_until", "tomorrow"}}),
       GateOutcome::DeviceFailing, 4},
      // 64-bit nanoseconds end in April 2262: a later end is no time the till
      // holds, and one 2^64 ns ahead must not wrap round into the next hour.
      {"override end after 2262", "DE", with({{"fiscal.signing_override_until", "2300-01-01T00:00:00Z"}}),
       GateOutcome::DeviceFailing, 4},
      {"override end that would wrap into the next hour", "DE",
       with({{"fiscal.signing_override_until", "2610-09-20T12:34:33.709551616Z"}}), GateOutcome::DeviceFailing, 4},
      {"Turkey has the gate too", "tr",
       {{"fiscal.system_of_record", "1"}, {"fiscal.signing_device_configured.tr", "1"},
        {"fiscal.signing_device_failing_since.tr", "2026-02-28"}},
       GateOutcome::DeviceFailing, 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new reader for each row, so reads from an earlier row do not enter the count.
    scriptedSettings s;
    s.values = c.values;
    auto got = EvaluateGate(Context(), s, c.country, kNow);
    // A failed assertion leaves the whole test function, so the rows after it do not run.
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(got->Outcome, c.want);
    EXPECT_EQ(s.reads.size(), c.reads) << ::testing::PrintToString(s.reads);
    if (c.want == GateOutcome::OverrideActive) {
      EXPECT_EQ(got->OverrideUntil, ParseRFC3339("2026-03-01T12:01:00Z")->time);
      EXPECT_EQ(got->OverrideReason, " outage ") << "kept as stored";
      EXPECT_EQ(got->OverrideActor, "u-owner");
      EXPECT_EQ(s.reads.back(), kOverrideRead) << "the grant is read as one";
    } else {
      // The verdicts without an active override must leave its fields at their defaults, even in
      // the rows where an end was stored and parsed, such as the one ending at 11:00.
      EXPECT_EQ(got->OverrideUntil, Time{});
      EXPECT_TRUE(got->OverrideReason.empty() && got->OverrideActor.empty());
    }
  }
}

// With every read working these settings give OverrideActive, the end being an hour after kNow.
// The gate therefore goes through all four reads, and each failing key has to stop it at its own
// step.
TEST(Gate, AReadErrorAtAnyStepIsNoVerdict) {
  const std::map<std::string, std::string, std::less<>> all = {
      {"fiscal.system_of_record", "1"},
      {"fiscal.signing_device_configured.de", "1"},
      {"fiscal.signing_device_failing_since.de", "x"},
      {"fiscal.signing_override_until", "2026-03-01T13:00:00Z"}};
  struct Case {
    // named is the key expected in the message. It differs from failing only for the actor key,
    // whose failure is reported under the key of the end.
    std::string failing, named;
  };
  const std::vector<Case> cases = {
      {"fiscal.system_of_record", "fiscal.system_of_record"},
      {"fiscal.signing_device_configured.de", "fiscal.signing_device_configured.de"},
      {"fiscal.signing_device_failing_since.de", "fiscal.signing_device_failing_since.de"},
      {"fiscal.signing_override_until", "fiscal.signing_override_until"},
      {"fiscal.signing_override_actor", "fiscal.signing_override_until"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.failing);
    scriptedSettings s;
    s.values = all;
    s.failing = {c.failing};
    auto got = EvaluateGate(Context(), s, "DE", kNow);
    ASSERT_FALSE(got);
    // Comparing the full text also shows that the prefix is added once: EvaluateGate passes on the
    // error from IsSystemOfRecord without wrapping it again.
    EXPECT_EQ(got.error().message(), "fiscal gate: read " + c.named + ": disk I/O error");
  }
}

TEST(Rules, KeysFlagsAndMarkets) {
  EXPECT_EQ(SigningDeviceConfiguredKey(" TR "), "fiscal.signing_device_configured.tr");
  EXPECT_EQ(SigningDeviceFailingSinceKey("De"), "fiscal.signing_device_failing_since.de");
  // An empty code is no error; it gives the bare prefix.
  EXPECT_EQ(SigningDeviceConfiguredKey(""), "fiscal.signing_device_configured.");

  for (std::string_view yes : {"1", "on", "true", " TRUE ", "On"}) EXPECT_TRUE(parseBoolSetting(yes)) << yes;
  // "t" and "1 1" show that the whole trimmed text is compared, not its beginning.
  for (std::string_view no : {"", "0", "yes", "false", "t", "1 1"}) EXPECT_FALSE(parseBoolSetting(no)) << no;

  EXPECT_TRUE(RequiresHardGate(" de ") && RequiresTaxRateSwitch("DE") && !RequiresPerSaleDeviceReceipt("DE"));
  EXPECT_TRUE(RequiresHardGate("tr") && RequiresPerSaleDeviceReceipt(" TR") && !RequiresTaxRateSwitch("TR"));
  // "DEU" must not match "DE": codes are looked up whole.
  EXPECT_FALSE(RequiresHardGate("GB") || RequiresHardGate("OTHER") || RequiresHardGate("") ||
               RequiresHardGate("DEU"));

  auto de = AllowedTaxRateSetBP("de");
  ASSERT_TRUE(de);
  // ElementsAre compares the order as well as the values, so a reordered list fails here.
  EXPECT_THAT(*de, ElementsAre(1900, 700, 1070, 550, 0));
  EXPECT_EQ(std::count(de->begin(), de->end(), 1600), 0);
  EXPECT_FALSE(AllowedTaxRateSetBP("TR"));
  // The "AT" and "DEU" rows use rates outside the German set and are still accepted, because a
  // country without a set restricts nothing. "De" with 550 and 0 checks that a takeaway rate of 0
  // is a given rate, not a missing one.
  const struct {
    const char* country;
    int64_t rate;
    std::optional<int64_t> takeaway;
    bool refused;
  } kRates[] = {
      {"DE", 1900, 700, false},         {" de ", 1070, std::nullopt, false}, {"De", 550, 0, false},
      {"DE", 0, std::nullopt, false},   {"DE", 1950, std::nullopt, true},    {"DE", 1900, 800, true},
      {"de", 1600, 700, true},          {"DE", 10000, std::nullopt, true},   {"AT", 1950, 800, false},
      {"", 1234, std::nullopt, false},  {"DEU", 1950, std::nullopt, false},
  };
  for (const auto& c : kRates) {
    // The brackets make blanks around the code visible in a failure message.
    EXPECT_EQ(TaxRatesRefused(c.country, c.rate, c.takeaway), c.refused) << "[" << c.country << "] " << c.rate;
  }

  scriptedSettings s;
  s.failing = {"fiscal.system_of_record"};
  auto record = IsSystemOfRecord(Context(), s);
  ASSERT_FALSE(record);
  EXPECT_THAT(record.error().message(), HasSubstr("fiscal gate: read fiscal.system_of_record"));
}

// Country rows keyed by code, with a switch that makes each read fail and a list of the codes
// asked for.
class scriptedCountries final : public CountryDocumentsReader {
 public:
  std::map<std::string, std::string, std::less<>> rows;
  bool fail = false;
  mutable std::vector<std::string> asked;
  Result<std::optional<std::string>> ShadowCustomerDocuments(const Context&, std::string_view code) const override {
    // Noted before the failure switch is looked at, so asked tells whether the reader was reached
    // whatever it answered.
    asked.emplace_back(code);
    if (fail) return Fail(Error("no such table: country_settings"));
    auto it = rows.find(code);
    return it == rows.end() ? std::optional<std::string>() : std::optional<std::string>(it->second);
  }
};

TEST(Documents, BuiltInRuleShopRowsAndReadErrors) {
  // Compares with the upper-case code only, so the " pt " row passes just when CustomerDocuments
  // trims and upper-cases before calling the rule.
  const std::function<bool(std::string_view)> builtin = [](std::string_view code) { return code == "PT"; };
  scriptedCountries countries;
  // The blanks around the "ES" value have to be trimmed off before it is compared.
  countries.rows = {{"FR", "forbidden"}, {"ES", " forbidden "}, {"IT", "allowed"}};
  struct Case {
    std::string country;
    // False hands over an empty function. "pt" then falls through to the shop's rows, finds none
    // and is allowed.
    bool with_builtin;
    DocumentsPolicy want;
  };
  const std::vector<Case> cases = {
      {" pt ", true, DocumentsPolicy::DocumentsForbidden},
      {"pt", false, DocumentsPolicy::DocumentsAllowed},
      {"fr", true, DocumentsPolicy::DocumentsForbidden},
      {"ES", true, DocumentsPolicy::DocumentsForbidden},
      {"IT", true, DocumentsPolicy::DocumentsAllowed},
      {"NL", true, DocumentsPolicy::DocumentsAllowed},
      {"  ", true, DocumentsPolicy::DocumentsAllowed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.country);
    auto got = CustomerDocuments(Context(), c.country, c.with_builtin ? builtin : std::function<bool(std::string_view)>(), &countries);
    EXPECT_EQ(got.Policy, c.want);
    // Neither a missing row nor a blank country counts as an error.
    EXPECT_FALSE(got.Err);
  }
  // The blank country ran after "NL" but asked for nothing, so "NL" is still the last code in the
  // list.
  EXPECT_EQ(countries.asked.back(), "NL") << "the row is looked up by the upper-case code";
  countries.asked.clear();
  // Whether the table was read is the check; the answer for no code is not.
  (void)CustomerDocuments(Context(), " ", builtin, &countries);
  EXPECT_TRUE(countries.asked.empty()) << "no code, no read";

  // The row for "FR" says forbidden, so an Allowed answer from here on comes from the failed read
  // and not from the data.
  countries.fail = true;
  auto failed = CustomerDocuments(Context(), "FR", builtin, &countries);
  EXPECT_EQ(failed.Policy, DocumentsPolicy::DocumentsAllowed) << "a read error never forbids";
  ASSERT_TRUE(failed.Err);
  EXPECT_EQ(failed.Err->message(), "read shadow_customer_documents for FR: no such table: country_settings");
  // The reader still fails here, but the built-in rule answers before it is asked.
  EXPECT_EQ(CustomerDocuments(Context(), "pt", builtin, &countries).Policy, DocumentsPolicy::DocumentsForbidden);
  // The first nullptr becomes an empty function and the second means no reader; both are skipped,
  // which leaves the default policy.
  EXPECT_EQ(CustomerDocuments(Context(), "FR", nullptr, nullptr).Policy, DocumentsPolicy::DocumentsAllowed);
}

}  // namespace
}  // namespace cv::fiscal
