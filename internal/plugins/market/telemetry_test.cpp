/*
 * Checks what the two reporting clients put on the wire by reading back the requests a fake
 * marketplace received. The first test covers the install report's path, form body and bearer. The
 * fixture tests cover the opt-in setting, the exact JSON body, and the cases in which nothing is
 * sent. Requests pile up in the fake, so the counts are running totals for a whole test.
 */
#include "internal/plugins/market/telemetry.h"

#include <gtest/gtest.h>

#include "internal/plugins/market/installed_rows_test.h"
#include "internal/plugins/market/fake_market_test.h"

namespace cv::plugins::market {
namespace {

using testmarket::FakeMarket;

TEST(InstallReports, PathFormAndBearer) {
  FakeMarket fake;
  fake.SetAnswer("/ui/api/installs/a%2Fb%20c/state", {204, ""});
  EXPECT_EQ(MarketplaceReporter::New("  \t", "tok"), nullptr);
  // Surrounding spaces and three trailing slashes must all go, or the path recorded below would
  // contain extra slashes.
  auto anon = MarketplaceReporter::New(" " + fake.Base() + "///", "");
  ASSERT_NE(anon, nullptr);
  anon->Report(Context(), "a/b c", "failed", "");
  anon->Report(Context(), "  ", "active", "");  // no intent: nothing sent
  auto bearer = MarketplaceReporter::New(fake.Base(), " tok ");
  bearer->Report(Context(), "i-1", "failed", "checksum mismatch & more");
  // The body is longer than the 512 bytes that Report accepts and logs, so this covers a refusal
  // together with an oversized answer.
  fake.SetAnswer("/ui/api/installs/i-2/state", {500, std::string(2000, 'x')});
  bearer->Report(Context(), "i-2", "installing", "");  // logged, never thrown at the caller

  auto seen = fake.Requests();
  // Four reports were made so far, but the one with a blank intent sent nothing, which leaves
  // three.
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].raw_path, "/api/ui/api/installs/a%2Fb%20c/state") << "one segment, one slash before ui";
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].body, "state=failed");
  EXPECT_EQ(seen[0].authorization, "");
  EXPECT_EQ(seen[0].content_type, "application/x-www-form-urlencoded");
  // The "&" inside the error text is encoded as %26; left as it is, it would start a new form
  // field.
  EXPECT_EQ(seen[1].body, "state=failed&error=checksum%20mismatch%20%26%20more");
  EXPECT_EQ(seen[1].authorization, "Bearer tok");
  EXPECT_EQ(seen[2].raw_path, "/api/ui/api/installs/i-2/state");

  // The bearer never goes out in clear to another machine.
  auto remote = MarketplaceReporter::New("http://marketplace.example", "tok",
                                         netaccess::NewClient(std::chrono::seconds(1)));
  remote->Report(Context(), "i-3", "active", "");
  EXPECT_EQ(fake.Requests().size(), 3u);
}

// fake_ must stay declared first, because id_ takes its address from it. The client's callback
// returns the current id_ on each call, so a test can change a field between reports without
// building a new client.
class Telemetry : public InstalledRows {
 protected:
  // Deletes the old row before inserting, so calls can follow one another in one test; nullptr
  // leaves the setting absent.
  void OptIn(const char* v) {
    Exec("DELETE FROM settings WHERE key = 'marketplace.telemetry_opt_in'");
    if (v) Exec("INSERT INTO settings (key, value) VALUES ('marketplace.telemetry_opt_in', ?)", std::string(v));
  }
  int Reports() {
    int n = 0;
    for (const auto& s : fake_.Requests()) n += s.path == "/api/v1/telemetry/report";
    return n;
  }
  FakeMarket fake_;
  TelemetryIdentity id_{.EndpointURL = fake_.Base(), .DeviceID = "dev-1", .MerchantID = "m-1", .StoreID = "s-1",
                        .Token = "tok"};
  TelemetryClient client_{DB(), [this] { return id_; }, netaccess::NewClient(std::chrono::seconds(30))};
};

// com.b is installed before com.a, yet the body must list com.a first, which pins the sorting by
// id. The inactive com.off must not appear.
TEST_F(Telemetry, OptInDecidesAndTheReportNamesActivePlugins) {
  Installed("com.b", "2.0.0", true);
  Installed("com.a", "1.0.0", true);
  Installed("com.off", "1.0.0", false);
  fake_.SetAnswer("/v1/telemetry/report", {204, ""});
  struct Case {
    const char* value;  // nullptr: no row
    bool sends;
  } cases[] = {{nullptr, false}, {"TRUE", false}, {"yes", false}, {"0", false}, {"true", true}, {"1", true}};
  int sent = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value ? c.value : "(none)");
    OptIn(c.value);
    ASSERT_TRUE(client_.ReportNow(ctx_));
    EXPECT_EQ(client_.OptInEnabled(), c.sends);
    // Adds 1 only for values that should send, so a report too many or too few shows up in the
    // very case that caused it.
    sent += c.sends;
    EXPECT_EQ(Reports(), sent);
  }
  const auto last = fake_.Requests().back();
  EXPECT_EQ(last.authorization, "Bearer tok");
  EXPECT_EQ(last.content_type, "application/json");
  EXPECT_EQ(last.body,
            R"({"statuses":[{"plugin_id":"com.a","installed_version":"1.0.0","status":"enabled","source":"cloud",)"
            R"("device_id":"dev-1"},{"plugin_id":"com.b","installed_version":"2.0.0","status":"enabled",)"
            R"("source":"cloud","device_id":"dev-1"}],"merchant_id":"m-1","store_id":"s-1"})");
}

TEST_F(Telemetry, NothingToSayAndRefusals) {
  OptIn("true");
  // With this answer any report that is sent fails, so a successful ReportNow below means that
  // none went out.
  fake_.SetAnswer("/v1/telemetry/report", {400, "{}"});
  ASSERT_TRUE(client_.ReportNow(ctx_)) << "no active plug-in";
  Installed("com.a", "1.0.0", true);
  // Blanks one required field at a time through a member pointer and restores the identity
  // afterwards, so each round tests a single missing value.
  for (auto blank : {&TelemetryIdentity::StoreID, &TelemetryIdentity::Token, &TelemetryIdentity::EndpointURL}) {
    TelemetryIdentity keep = id_;
    id_.*blank = "";
    EXPECT_TRUE(client_.ReportNow(ctx_));
    id_ = keep;
  }
  EXPECT_EQ(Reports(), 0);
  // The same setup with a complete identity does send and gets the 400, which shows that the blank
  // field alone kept the earlier calls quiet.
  auto refused = client_.ReportNow(ctx_);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "telemetry report rejected: status 400");
}

}  // namespace
}  // namespace cv::plugins::market
