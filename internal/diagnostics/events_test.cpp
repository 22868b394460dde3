/*
 * Checks the event declarations, the validator and the encoder through their public functions.
 * Validation cases change one field of a valid event at a time and look for part of the message,
 * while encoded events are compared as whole strings, which fixes key order and number format too.
 * A deliberately faulty declaration then exercises the shape check itself.
 */
#include "internal/diagnostics/events.h"

#include <gtest/gtest.h>

namespace cv::diagnostics {
namespace {

// Nanoseconds since the Unix epoch, as the encoded times below show: 0 is 1970-01-01T00:00:00Z.
Time At(int64_t nanos) { return Time(std::chrono::nanoseconds(nanos)); }

// A kind answers true when its declaration, its record and the allowed names agree, so a slip in
// any of these tables shows up here by wire name.
TEST(DiagnosticsEvents, AllSevenKindsAreRecordable) {
  for (const char* t : {"plugin_ask", "tax_provenance", "table_assignment", "order_status", "environment",
                        "plugin_state", "diagnostic_gap"}) {
    EXPECT_TRUE(registered(t)) << t;
  }
  EXPECT_FALSE(registered("free_text"));
}

TEST(DiagnosticsEvents, Validation) {
  PluginAsk ok{.Event = "tax.rate.ask", .PluginID = "de.vat", .PluginVersion = "1.2.0", .CorrelationID = "x",
               .Outcome = "answer"};
  // Each case changes a fresh copy of the valid event, so the changes do not add up from one case
  // to the next.
  auto ask = [&](auto change) {
    PluginAsk e = ok;
    change(e);
    return Event(e);
  };
  struct Case {
    const char* name;
    Event e;
    const char* want;  // "" when valid
  } cases[] = {
      {"a valid ask", ok, ""},
      {"an id of 128 bytes", ask([](PluginAsk& e) { e.PluginID = std::string(128, 'a'); }), ""},
      {"an id of 129 bytes", ask([](PluginAsk& e) { e.PluginID = std::string(129, 'a'); }),
       "PluginAsk.PluginID is not an opaque id"},
      {"an empty id", ask([](PluginAsk& e) { e.PluginID = ""; }), ""},
      {"punctuation ids allow", ask([](PluginAsk& e) { e.PluginID = "a+b/c@d:e.f_g-h"; }), ""},
      {"a space", ask([](PluginAsk& e) { e.PluginID = "a b"; }), "not an opaque id"},
      {"a hash", ask([](PluginAsk& e) { e.PluginID = "a#b"; }), "not an opaque id"},
      {"a percent", ask([](PluginAsk& e) { e.CorrelationID = "50%"; }), "PluginAsk.CorrelationID is not an opaque id"},
      {"an equals sign", ask([](PluginAsk& e) { e.PluginID = "a=b"; }), "not an opaque id"},
      {"a comma", ask([](PluginAsk& e) { e.PluginID = "a,b"; }), "not an opaque id"},
      {"an accented letter", ask([](PluginAsk& e) { e.PluginID = "caf\u00e9"; }), "not an opaque id"},
      {"a capitalised outcome", ask([](PluginAsk& e) { e.Outcome = "Answer"; }),
       "PluginAsk.Outcome is outside its closed vocabulary"},
      {"an empty outcome", ask([](PluginAsk& e) { e.Outcome = ""; }), "outside its closed vocabulary"},
      {"an order status done", OrderStatus{.OrderID = "o1", .Status = "done", .Via = "local"},
       "OrderStatus.Status is outside its closed vocabulary"},
      {"an order status collected", OrderStatus{.OrderID = "o1", .Status = "collected", .Applied = true, .Via = "local"},
       ""},
      {"a tax provenance", TaxProvenance{.TaxCodeID = "t", .From = "absent", .To = "active_override"}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto st = validate(c.e);
    // An empty expectation means the event must be valid; otherwise the text has to occur
    // somewhere in the error message.
    if (!*c.want) {
      EXPECT_TRUE(st) << st.error().message();
    } else {
      ASSERT_FALSE(st);
      EXPECT_NE(st.error().message().find(c.want), std::string::npos) << st.error().message();
    }
  }
}

TEST(DiagnosticsEvents, Encoding) {
  // 1,700,000,000.5 seconds after the epoch: the half second is written as ".5" without trailing
  // zeros, and the whole second in the next event has no fraction at all. "at" sorts before
  // "dropped_count" although it is added after the fields.
  auto gap = marshal(Gap{3}, At(1'700'000'000'500'000'000));
  ASSERT_TRUE(gap);
  EXPECT_EQ(*gap, R"({"at":"2023-11-14T22:13:20.5Z","dropped_count":3,"type":"diagnostic_gap"})");
  auto env = marshal(Environment{.AppVersion = "0.36.3", .OS = "windows", .Arch = "amd64", .DisplayMode = "register"},
                     At(1'700'000'000'000'000'000));
  ASSERT_TRUE(env);
  EXPECT_EQ(*env,
            R"({"app_version":"0.36.3","arch":"amd64","at":"2023-11-14T22:13:20Z","device_model":"","display_mode":"register","os":"windows","till_id":"","type":"environment"})");
  // Both integer extremes matter: the largest uint64_t must not be rounded or turn negative, and a
  // negative duration is written as it is. Empty strings and false flags are written too, not left
  // out.
  auto ask = marshal(PluginAsk{.Generation = 18446744073709551615u, .DurationMS = -1, .Outcome = "answer"}, At(0));
  ASSERT_TRUE(ask);
  EXPECT_EQ(*ask,
            R"({"at":"1970-01-01T00:00:00Z","cache_hit":false,"correlation_id":"","duration_ms":-1,"event":"","generation":18446744073709551615,"outcome":"answer","plugin_id":"","plugin_version":"","type":"plugin_ask"})");
}

TEST(DiagnosticsEvents, DeclarationCheck) {
  // Each field breaks one rule and is otherwise well formed. It borrows a real wire type, yet
  // "plugin_ask.word" has no vocabulary, which gives the enum problem.
  KindDecl bad{"Bad",
               "plugin_ask",
               {{"At", "at", "ms", FieldType::kInt, 64},
                {"Small", "small", "count", FieldType::kInt, 8},
                {"Word", "word", "enum", FieldType::kString, 0},
                {"Flag", "flag", "bool", FieldType::kString, 0},
                {"Hidden", "hidden", "id", FieldType::kString, 0, false},
                {"Bare", "bare", "", FieldType::kString, 0},
                {"Odd", "odd", "money", FieldType::kString, 0},
                {"Num", "num", "id", FieldType::kInt, 64}}};
  auto problems = checkEventShape(bad);
  std::vector<std::string> want = {
      "Bad.At: json name \"at\" is reserved by the event envelope",
      "Bad.Small: diag \"count\" must be an integer type, is int8",
      "Bad.Word: enum field has no registered vocabulary in enumValues",
      "Bad.Flag: diag \"bool\" must be bool, is string",
      "Bad.Hidden: unexported field",
      "Bad.Bare: no diag tag — declare id|enum|count|ms|bool",
      "Bad.Odd: unknown diag kind \"money\"",
      "Bad.Num: diag \"id\" must be string, is int64",
  };
  // The count is compared first: it shows that no field reports a second problem, and it keeps the
  // loop below from indexing past the end.
  ASSERT_EQ(problems.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) EXPECT_NE(problems[i].find(want[i]), std::string::npos) << problems[i];
  EXPECT_TRUE(checkEventShape(declOf(PluginAsk{})).empty());
  EXPECT_EQ(DeviceModel(), "");
}

}  // namespace
}  // namespace cv::diagnostics
