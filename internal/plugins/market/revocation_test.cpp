/*
 * Runs RevocationChecker against a fake marketplace and a database of plug-in rows, then reads the
 * outcome back with SQL. A test sets up rows with Installed and Bound, sets the feed with Feed or
 * SetAnswer, pulls with Sync, and checks plug-in state, audit entries and stored revocations. The
 * two callbacks only record that they were called, which shows whether a process stop or a reload
 * was asked for. Pulls within one test build on what the earlier ones left, so the order of steps
 * matters.
 */
#include "internal/plugins/market/revocation.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "internal/plugins/market/installed_rows_test.h"
#include "internal/pluginreg/install_status_repo.h"
#include "internal/plugins/market/fake_market_test.h"

namespace cv::plugins::market {
namespace {

using testmarket::FakeMarket;
using json = nlohmann::json;

// The checker gets its address from fake_.Base() while the fixture is being built, so fake_ has to
// stay declared above checker_: members are initialised in declaration order.
class Revocation : public InstalledRows {
 protected:
  // Writes the install-status record that ties a listing to a plug-in. Without it, a feed entry
  // that carries only a listing id finds no plug-in.
  void Bound(const std::string& listing, const std::string& plugin) {
    ASSERT_TRUE(pluginreg::InstallStatusRepo{}.Upsert(
        ctx_, DB(), {.ListingID = listing, .PluginID = plugin, .State = "active", .UpdatedAt = "2026-01-01T00:00:00Z"}));
  }
  void Feed(json entries) { fake_.SetAnswer("/v1/revocations", {200, json{{"revocations", entries}}.dump()}); }
  Result<int> Sync() { return checker_.SyncRevocations(ctx_); }
  // "state active" of the plug-in's row.
  std::string State(const std::string& id) {
    // Joins both columns into one text, so a single comparison covers them: "revoked 0" is
    // install_state "revoked" with is_active 0.
    return Text("SELECT install_state || ' ' || is_active FROM plugins WHERE id = ?", id);
  }
  int64_t Audits(const std::string& id) {
    return Count("SELECT count(*) FROM audit_log WHERE action = 'disable_revoked' AND entity_id = ?", id);
  }
  // Reads only the newest audit entry. Parsing throws when the text is not JSON, so call it only
  // for a plug-in that was audited.
  json AuditDetails(const std::string& id) {
    return json::parse(Text("SELECT data_json FROM audit_log WHERE action = 'disable_revoked' AND entity_id = ? "
                            "ORDER BY created_at DESC LIMIT 1",
                            id));
  }

  FakeMarket fake_;
  std::vector<std::string> stopped_;
  int reloads_ = 0;
  // Both callbacks report success, so these tests cover pulls in which the stop and the reload
  // work.
  RevocationChecker checker_{DB(), fake_.Base(), netaccess::NewClient(std::chrono::seconds(30)),
                             [this](const Context&, std::string_view id) {
                               stopped_.emplace_back(id);
                               return Status(Ok());
                             },
                             [this](const Context&) {
                               ++reloads_;
                               return Status(Ok());
                             }};
};

TEST_F(Revocation, ListingBoundFeedDisablesOnceAndLiftsLater) {
  Installed("com.example.demo", "1.0.0");
  Bound("l-demo", "com.example.demo");
  std::string reason;
  // Each round adds 16 characters, 480 in all, with a newline and a tab in each. That is long
  // enough for the audit copy to be cut and has breaks for it to lose.
  for (int i = 0; i < 30; ++i) reason += "withdrawn\n\tline ";  // 300 characters with breaks
  Feed(json::array({{{"pluginId", "l-demo"}, {"version", "1.0.0"}, {"action", "quarantine"}, {"reason", reason}}}));

  // One active plug-in was disabled, hence 1. The requested "quarantine" is recorded but does not
  // change the outcome, which is the state "revoked".
  EXPECT_EQ(Sync().value(), 1);
  EXPECT_EQ(State("com.example.demo"), "revoked 0");
  EXPECT_EQ(stopped_, std::vector<std::string>{"com.example.demo"});
  EXPECT_EQ(reloads_, 1);
  json d = AuditDetails("com.example.demo");
  EXPECT_EQ(d["matched_by"], "listing_id");
  EXPECT_EQ(d["listing_id"], "l-demo");
  EXPECT_EQ(d["version"], "1.0.0");
  EXPECT_EQ(d["requested_action"], "quarantine");
  EXPECT_EQ(d["actor"], "system:revocation");
  EXPECT_EQ(d["was_active"], true);
  std::string capped = d["reason"];
  // The audit entry holds a shortened reason without newlines, ending in an ellipsis, while the
  // stored revocation further down keeps the full text.
  EXPECT_TRUE(capped.ends_with("…")) << capped;
  EXPECT_EQ(capped.find('\n'), std::string::npos);
  EXPECT_EQ(Text("SELECT manifest_id || '|' || version || '|' || listing_id || '|' || action FROM "
                 "plugin_revoked_releases"),
            "com.example.demo|1.0.0|l-demo|quarantine");
  EXPECT_EQ(Text("SELECT reason FROM plugin_revoked_releases"), reason) << "stored as received";

  // The release is still in the feed, but the plug-in is already out of service, so the second
  // pull counts nothing, adds no audit entry and asks for no reload.
  EXPECT_EQ(Sync().value(), 0) << "the same feed again";
  EXPECT_EQ(Audits("com.example.demo"), 1);
  EXPECT_EQ(reloads_, 1);

  // The release leaves the feed: its row goes, the plug-in stays out of service.
  Feed(json::array({{{"manifestId", "com.example.other"}, {"version", "2.0.0"}, {"reason", "x"}}}));
  // The entry names a plug-in that is not installed. It is stored all the same, because it carries
  // a manifest id, and it adds nothing to the count.
  EXPECT_EQ(Sync().value(), 0);
  EXPECT_EQ(Text("SELECT manifest_id FROM plugin_revoked_releases"), "com.example.other");
  EXPECT_EQ(State("com.example.demo"), "revoked 0");
}

// Answers that are not a usable feed, and feeds that name nothing, leave the
// stored revocations and the plug-ins as they were.
TEST_F(Revocation, UnusableFeedsChangeNothing) {
  Installed("com.example.demo", "1.0.0");
  // Seeds one stored revocation for a plug-in that is not installed. Each case below must leave
  // exactly this row, which shows that an empty or unusable answer does not clear the table.
  Feed(json::array({{{"manifestId", "com.example.gone"}, {"version", "1.0.0"}, {"reason", "r"}}}));
  ASSERT_TRUE(Sync());
  struct Case {
    int status;
    std::string body, error;  // error: "" for a pull that succeeds
  } cases[] = {
      {503, "{}", "marketplace returned status 503"},
      {200, "{\"revocations\": [", "failed to parse revocation feed"},
      {200, "{\"revocations\": \"all\"}", "failed to parse revocation feed"},
      {200, "{\"revocations\": [{\"manifestId\": 7}]}", "failed to parse revocation feed"},
      {200, "{\"revocations\": []}", ""},
      {200, "{}", ""},
      {200, "{\"revocations\": [{\"version\": \"1.0.0\", \"reason\": \"no ids\"}]}", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    fake_.SetAnswer("/v1/revocations", {c.status, c.body});
    auto got = Sync();
    // The cases without an error text are valid JSON that names nothing: an empty list, no list at
    // all, and an entry without ids. They count as successful pulls with 0 disabled, not as
    // failures.
    if (c.error.empty()) {
      EXPECT_EQ(got.value(), 0);
    } else {
      ASSERT_FALSE(got);
      EXPECT_NE(got.error().message().find(c.error), std::string::npos) << got.error().message();
    }
    EXPECT_EQ(Text("SELECT manifest_id FROM plugin_revoked_releases"), "com.example.gone");
    EXPECT_EQ(State("com.example.demo"), "installed 1");
  }
  EXPECT_EQ(reloads_, 0);

  // A feed from an address that anyone on the way could answer is not asked.
  RevocationChecker plain(DB(), "http://marketplace.example", netaccess::NewClient(std::chrono::seconds(1)));
  // The error must be ErrInsecureEndpoint and not a network error, so the address is judged before
  // anything about the connection. This checker is also built without callbacks.
  auto refused = plain.SyncRevocations(ctx_);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(Is(refused.error(), ErrInsecureEndpoint)) << refused.error().message();
}

TEST_F(Revocation, WhichInstalledPluginAnEntryMeans) {
  Installed("com.example.demo", "1.0.0");     // named by manifest id, another version
  Installed("l-other", "1.0.0");              // its id equals a listing id nothing binds
  Installed("com.example.anyver", "3.1.0");   // named without a version
  Installed("com.example.off", "1.0.0", false);  // already inactive
  Feed(json::array({
      {{"manifestId", "com.example.demo"}, {"version", "0.9.0"}, {"reason", "old"}},
      {{"pluginId", "l-other"}, {"version", "1.0.0"}, {"reason", "listing"}},
      {{"manifestId", "com.example.anyver"}, {"action", "uninstall"}, {"reason", "all"}},
      {{"manifestId", "com.example.off"}, {"version", "1.0.0"}, {"reason", "off"}},
  }));
  // Two plug-ins end up revoked, but only com.example.anyver was active before, so the count is 1.
  // com.example.off still gets the state and an audit entry with was_active false.
  EXPECT_EQ(Sync().value(), 1);
  EXPECT_EQ(State("com.example.demo"), "installed 1");
  EXPECT_EQ(State("l-other"), "installed 1") << "a listing id is never a plug-in id";
  EXPECT_EQ(State("com.example.anyver"), "revoked 0") << "whatever action was asked";
  EXPECT_EQ(State("com.example.off"), "revoked 0");
  EXPECT_EQ(AuditDetails("com.example.off")["was_active"], false);
  EXPECT_EQ(AuditDetails("com.example.anyver")["matched_by"], "manifest_id");
  EXPECT_EQ(Audits("l-other"), 0);
  // An entry without a version is stored with an empty one, hence "com.example.anyver@". The 0.9.0
  // entry is stored although 1.0.0 is installed. The inner query sorts the rows so that the joined
  // text has a fixed order.
  EXPECT_EQ(Text("SELECT group_concat(manifest_id || '@' || version, ' ') FROM (SELECT * FROM "
                 "plugin_revoked_releases ORDER BY manifest_id)"),
            "com.example.anyver@ com.example.demo@0.9.0 com.example.off@1.0.0")
      << "an unbound listing records nothing";
  // Only the plug-in that was running is stopped; the inactive one is marked without a stop call.
  EXPECT_EQ(stopped_, std::vector<std::string>{"com.example.anyver"});
  EXPECT_EQ(reloads_, 1);
}

}  // namespace
}  // namespace cv::plugins::market
