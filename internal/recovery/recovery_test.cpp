/*
 * Checks the recovery site at three depths: the pure functions for classifying and CSV, the whole
 * handler called in memory, and Serve on a real loopback port. In-memory requests go through Call
 * into a Recorder, which lets a test pick the peer address that decides what a caller may see. The
 * retry and Serve tests use a real server and CurlClient instead. SiteFixture shares its Events
 * with the handler, so a test can read the retry flag, under the same mutex, that Serve would wait
 * on. Tests that reach the site load the catalogue first, because the translations are set up
 * outside the handler.
 */
#include <gtest/gtest.h>

#include <regex>
#include <thread>

#include "internal/config/config.h"
#include "internal/config/embedded_catalogue_test.h"
#include "internal/config/i18n.h"
#include "internal/db/datadir_lock.h"
#include "internal/dbtest/fresh_db.h"
#include "internal/l10n/translate.h"
#include "internal/recovery/recovery_internal.h"
#include "platform/http/http.h"
#include "platform/http/testserver_test.h"
#include "tests/support/eventually.h"

namespace cv::recovery {
namespace {

using namespace std::chrono_literals;
using http::testing::CurlClient;
using http::testing::TestServer;

// The kind depends on the text alone, so the rows pin the order of the checks. A full disk during
// a migration carries both markers, "run migrations" and "database or disk is full", and must come
// out as kDiskFull because the disk texts are tried first. "No space left on device" matches only
// because the text is lowered before the search, and text with no marker falls back to kDBOpen.
TEST(Classify, KindsByTheFailureText) {
  struct Case {
    Error err;
    std::string_view want;
  } cases[] = {
      {Error("ping sqlite: file is not a database"), kDBOpen},
      {Wrap(Error("migration 3: recorded as \"003_x.sql\""), "run migrations"), kMigration},
      {Error("exec migration 12 (012_stock.sql): no such table: items"), kMigration},
      {Wrap(Error("database or disk is full"), "run migrations"), kDiskFull},
      {Error("create data dir \"/x\": No space left on device"), kDiskFull},
      {Error("write: disk full"), kDiskFull},
      {Wrap(Error("database made by a newer version"), "run migrations"), kMigration},
  };
  for (const auto& c : cases) {
    auto got = Classify(c.err);
    ASSERT_TRUE(got) << c.err.message();
    EXPECT_EQ(got->kind, c.want) << c.err.message();
    EXPECT_EQ(got->detail, c.err.message());
  }
  // The lock error must be recognised bare and wrapped alike; a comparison of the outermost error
  // alone would offer recovery for the second one.
  EXPECT_FALSE(Classify(db::ErrDataDirLocked)) << "another server runs: nothing to recover";
  EXPECT_FALSE(Classify(Wrap(db::ErrDataDirLocked, "acquire data directory lock")));

  // The same error twice must still give two codes. They come from four random bytes, so a chance
  // match is one in about 4.3 billion.
  auto a = Classify(Error("x")), b = Classify(Error("x"));
  EXPECT_TRUE(std::regex_match(a->ref_code, std::regex("[0-9A-F]{4}-[0-9A-F]{4}"))) << a->ref_code;
  EXPECT_NE(a->ref_code, b->ref_code) << "every failed retry shows a new code";
}

TEST(SafeModeCSV, QuotesAndKeepsFormulasAsText) {
  // Each row covers its own mix of rules. The first receipt gets the leading "'" and is then
  // quoted because it holds quotes, which are doubled. "+1" gets the "'" but needs no quoting, and
  // a lone "-" stays as it is. In "\tR3" the "'" comes first, so the field no longer starts with a
  // tab and stays unquoted. The total -300 is a number and gets no "'".
  std::vector<sales::SaleJournalEntry> rows = {
      {.ReceiptNo = "=HYPERLINK(\"x\")", .Total = 1250, .TenderType = "cash", .CreatedAt = "2026-12-16T09:00:00Z",
       .TillName = "-"},
      {.ReceiptNo = "R-0002", .Total = -300, .TenderType = "card", .CreatedAt = "2026-12-16T09:05:00Z",
       .TillName = "@front"},
      {.ReceiptNo = "+1", .Total = 0, .TenderType = "split, mixed", .CreatedAt = "t", .TillName = " Back, left"},
      {.ReceiptNo = "\tR3", .Total = 5, .TenderType = "cash", .CreatedAt = "t", .TillName = ""},
  };
  EXPECT_EQ(safeModeCSV(rows),
            "receipt_no,total_minor_units,tender_type,created_at,till_name\n"
            "\"'=HYPERLINK(\"\"x\"\")\",1250,cash,2026-12-16T09:00:00Z,-\n"
            "R-0002,-300,card,2026-12-16T09:05:00Z,'@front\n"
            "'+1,0,\"split, mixed\",t,\" Back, left\"\n"
            "'\tR3,5,cash,t,\n");
  // A day without sales still exports the header record.
  EXPECT_EQ(safeModeCSV({}), "receipt_no,total_minor_units,tender_type,created_at,till_name\n");
}

// The catalogue the site translates with, as Serve loads it.
void LoadCatalogue() {
  auto catalogue = config::testing::EmbeddedCatalogue();
  // ASSERT_TRUE returns from this helper only, which must therefore return void; it keeps the
  // dereference below from running on a failed load.
  ASSERT_TRUE(catalogue) << catalogue.error();
  l10n::InitI18n(*catalogue, "en");
}

// A response kept in memory, for requests from addresses no test can dial.
class Recorder final : public http::ResponseWriter {
 public:
  http::Header& header() override { return header_; }
  // The first status wins, so the implied 200 in Write does not replace a 403 or 500 set before
  // it. A status of 0 means that nothing was answered at all.
  void WriteHeader(int status) override {
    if (!status_) status_ = status;
  }
  Status Write(std::string_view data) override {
    WriteHeader(200);
    body += data;
    return Ok();
  }
  Status Flush() override { return Ok(); }
  // There is no socket behind a recorder, so sending a file or taking over the connection can only
  // fail.
  Status WriteFile(int, int64_t, int64_t) override { return Fail(Error("no files")); }
  Result<std::unique_ptr<http::Conn>> Hijack() override { return Fail(Error("no hijack")); }
  int status() const override { return status_; }
  std::string body;

 private:
  http::Header header_;
  int status_ = 0;
};

// Runs one request through the handler with remote as its direct peer. If the request cannot be
// built, the test is marked failed and the recorder comes back untouched, with status 0.
Recorder Call(const http::Handler& h, std::string_view method, std::string_view target, std::string remote) {
  http::Request::Parts parts{.method = std::string(method), .target = std::string(target), .remote_addr = remote};
  // The Host is the same for every caller, so a difference between two peers in the table comes
  // from their address.
  parts.header.Set("Host", "127.0.0.1:8080");
  auto r = http::Request::FromParts(std::move(parts), nullptr, nullptr);
  Recorder w;
  if (!r) {
    ADD_FAILURE() << r.error();
    return w;
  }
  h(w, **r);
  return w;
}

// Two fixed sales, newest first as a SalesJournal promises, cut to the limit. The first receipt
// number starts with "=", so the export has something to turn into text.
SalesJournal TwoSales() {
  return [](const Context&, db::DB&, std::string_view, int limit) -> Result<std::vector<sales::SaleJournalEntry>> {
    std::vector<sales::SaleJournalEntry> rows = {
        {.ReceiptNo = "=1+1", .Total = 1250, .TenderType = "cash", .CreatedAt = "2026-12-16 09:00", .TillName = "-"},
        {.ReceiptNo = "R-0001", .Total = 300, .TenderType = "card", .CreatedAt = "2026-12-16 08:00"}};
    if (limit < static_cast<int>(rows.size())) rows.resize(limit);
    return rows;
  };
}

struct SiteFixture {
  std::unique_ptr<dbtest::FreshDB> fx = dbtest::FreshDB::MustMake();
  std::shared_ptr<Events> events = std::make_shared<Events>();
  http::Handler Handler(std::string_view kind, bool safe_mode, SalesJournal journal = TwoSales()) {
    std::shared_ptr<db::DB> safe;
    // FreshDB owns the database, so the shared pointer gets a deleter that does nothing. The
    // fixture must therefore outlive the handlers made from it.
    if (safe_mode) safe = std::shared_ptr<db::DB>(&fx->db(), [](db::DB*) {});
    languard::Networks shop = *languard::ParseCIDRs(std::vector<std::string>{"10.0.0.0/8"});
    // The detail holds markup on purpose: one text serves to check both that it is escaped on the
    // till and that it is absent elsewhere.
    auto h = SiteHandler({.c = {.kind = std::string(kind), .detail = "run migrations: <b>broken</b>", .ref_code = "AB12-CD34"},
                          .safe_db = safe,
                          .journal = std::move(journal),
                          .networks = shop,
                          .events = events});
    EXPECT_TRUE(h) << h.error().message();
    // After a refused registration the test goes on with a handler that answers 404, instead of
    // dereferencing a failed result.
    return h ? *h : http::Handler(http::NotFound);
  }
};

TEST(RecoverySite, WhoReachesWhat) {
  LoadCatalogue();
  SiteFixture site;
  http::Handler offered = site.Handler(kMigration, true);
  http::Handler plain = site.Handler(kDBOpen, false);
  http::Handler full = site.Handler(kDiskFull, false);
  const std::string till = "127.0.0.1:50000", shop_device = "10.1.2.3:50000", stranger = "192.168.7.7:50000";
  struct Case {
    const char* name;
    const http::Handler* h;
    const char* method;
    const char* target;
    std::string remote;
    int want_status;
    std::string want_in_body;  // "" when nothing is checked
    std::string not_in_body;
  } cases[] = {
      {"probe from anywhere", &plain, "GET", "/healthz", stranger, 503, "recovery mode\n", ""},
      {"page on the till with safe mode", &offered, "GET", "/", till, 200, "href=\"/recovery/safe-mode\"",
       "can only be opened on the till itself"},
      {"page on a shop device", &offered, "GET", "/", shop_device, 200, "can only be opened on the till itself",
       "href=\"/recovery/safe-mode\""},
      {"the error text stays on the till", &offered, "GET", "/", shop_device, 200, "AB12-CD34", "broken"},
      {"page without safe mode", &plain, "GET", "/", till, 200,
       "The till couldn&#39;t open its database.", "safe-mode"},
      {"a full disk", &full, "GET", "/", till, 200, "The till is out of storage space.", "safe-mode"},
      {"the error text is escaped", &plain, "GET", "/", till, 200, "&lt;b&gt;broken&lt;/b&gt;", "<b>broken"},
      {"a stranger", &plain, "GET", "/", stranger, 403, "Forbidden", ""},
      {"safe mode from a shop device", &offered, "GET", "/recovery/safe-mode", shop_device, 403,
       "safe mode is only reachable from this device", ""},
      {"export from a shop device", &offered, "GET", "/recovery/safe-mode/export.csv", shop_device, 403,
       "safe mode is only reachable from this device", ""},
      {"safe mode not offered", &plain, "GET", "/recovery/safe-mode", till, 404, "", ""},
      {"safe mode on the till", &offered, "GET", "/recovery/safe-mode", till, 200, "R-0001", ""},
      {"export on the till", &offered, "GET", "/recovery/safe-mode/export.csv", till, 200,
       "'=1+1,1250,cash,2026-12-16 09:00,-\n", ""},
      {"only the root", &plain, "GET", "/login", till, 404, "", ""},
      {"retry is a POST", &plain, "GET", "/api/recovery/retry", till, 405, "", ""},
  };
  // Empty expectations must be skipped: searching for "" finds it at position 0, so the check for
  // absent text would fail on every such row.
  for (const auto& c : cases) {
    Recorder w = Call(*c.h, c.method, c.target, c.remote);
    EXPECT_EQ(w.status(), c.want_status) << c.name << "\n" << w.body;
    if (!c.want_in_body.empty()) {
      EXPECT_NE(w.body.find(c.want_in_body), std::string::npos) << c.name << "\n" << w.body;
    }
    if (!c.not_in_body.empty()) {
      EXPECT_EQ(w.body.find(c.not_in_body), std::string::npos) << c.name << "\n" << w.body;
    }
  }
  Recorder probe = Call(plain, "GET", "/healthz", stranger);
  EXPECT_EQ(probe.header().Get("X-CV-Mode"), "recovery");
  Recorder csv = Call(offered, "GET", "/recovery/safe-mode/export.csv", till);
  EXPECT_EQ(csv.header().Get("Content-Type"), "text/csv; charset=utf-8");
  EXPECT_EQ(csv.header().Get("Content-Disposition"), "attachment; filename=\"sales-today-safe-mode.csv\"");
}

TEST(RecoverySite, AFailingJournalAnswersUnavailable) {
  LoadCatalogue();
  SiteFixture site;
  // The fixture calls SiteHandler without probing the journal, so the safe mode routes exist
  // although each query fails. That stands for a query that breaks after the start. The caller
  // must get the fixed sentence, not the database's error text.
  http::Handler h = site.Handler(kMigration, true, [](const Context&, db::DB&, std::string_view, int)
                                                       -> Result<std::vector<sales::SaleJournalEntry>> {
    return Fail(Error("no such column: s.local_date"));
  });
  for (const char* target : {"/recovery/safe-mode", "/recovery/safe-mode/export.csv"}) {
    Recorder w = Call(h, "GET", target, "127.0.0.1:1");
    EXPECT_EQ(w.status(), 500) << target;
    EXPECT_EQ(w.body, "safe mode is temporarily unavailable\n") << target;
  }
}

TEST(RecoverySite, RetryIsAcceptedAtMostEveryTwoSecondsAndOnlyFromItsOwnPages) {
  LoadCatalogue();
  SiteFixture site;
  TestServer server(site.Handler(kDBOpen, false));
  CurlClient client;
  // The refused request comes first on purpose. If it counted towards the spacing, the proper
  // retry after it would get 429 instead of 202.
  auto cross = client.Do("POST", server.url("/api/recovery/retry"), "", {"Origin: http://evil.example"});
  EXPECT_EQ(cross.status, 403);
  {
    // The lock is released before the next request; held any longer, Retry would wait for it while
    // this thread waits for the answer.
    std::lock_guard lock(site.events->mu);
    EXPECT_FALSE(site.events->retry) << "a refused request asks for nothing";
  }
  auto first = client.Do("POST", server.url("/api/recovery/retry"));
  EXPECT_EQ(first.status, 202);
  EXPECT_TRUE(first.body.empty());
  // Sent at once, so it falls within the two seconds after the first. Its refusal leaves the
  // waiting retry in place, as the last check shows.
  auto second = client.Do("POST", server.url("/api/recovery/retry"));
  EXPECT_EQ(second.status, 429);
  EXPECT_TRUE(second.body.empty());
  std::lock_guard lock(site.events->mu);
  EXPECT_TRUE(site.events->retry);
}

TEST(RecoveryServe, ARetryOrASignalEndsItAndABusyAddressFailsIt) {
  LoadCatalogue();
  auto fx = dbtest::FreshDB::MustMake();
  // Port 0 lets the system pick a free port. Holding the listener keeps that port busy for the
  // first Serve; the reset below frees it, and the later runs use the same address.
  auto taken = http::Listener::Listen("127.0.0.1:0");
  ASSERT_TRUE(taken);
  std::optional<http::Listener> holder(std::move(*taken));
  config::Config cfg;
  cfg.DBPath = fx->path();
  cfg.ListenAddr = holder->addr();
  auto failure = *Classify(Error("ping sqlite: file is not a database"));
  auto busy = Serve(Context::Background(), cfg, failure);
  ASSERT_FALSE(busy);
  EXPECT_TRUE(busy.error().message().starts_with("recovery mode: listen on " + cfg.ListenAddr + ": "))
      << busy.error();
  holder.reset();

  // A retry asked for over the site ends it with "retry".
  Result<bool> retried = false;
  std::thread serving([&] { retried = Serve(Context::Background(), cfg, failure); });
  CurlClient client;
  http::testing::CurlResult answer;
  // The site needs a moment to listen, so the request is repeated until one is accepted.
  testsupport::Eventually([&] {
    answer = client.Do("POST", "http://" + cfg.ListenAddr + "/api/recovery/retry");
    return answer.status == 202;
  });
  // Serve's result is written on the other thread, so it may be read only after the join.
  serving.join();
  EXPECT_EQ(answer.status, 202);
  ASSERT_TRUE(retried) << retried.error();
  EXPECT_TRUE(*retried);

  // The process context ending stops it without a retry.
  auto [ctx, cancel] = WithCancel(Context::Background());
  // Starts as the opposite of the expected value, so the last check proves that Serve returned
  // false.
  Result<bool> stopped = true;
  std::thread again([&, ctx = ctx] { stopped = Serve(ctx, cfg, failure); });
  http::testing::CurlResult probe;
  // Waiting for the probe's 503 makes sure that the cancel hits a site already serving, not one
  // still starting.
  testsupport::Eventually([&] {
    probe = client.Do("GET", "http://" + cfg.ListenAddr + "/healthz");
    return probe.status == 503;
  });
  EXPECT_EQ(probe.Header("X-CV-Mode"), "recovery");
  cancel();
  again.join();
  ASSERT_TRUE(stopped) << stopped.error();
  EXPECT_FALSE(*stopped);
}

}  // namespace
}  // namespace cv::recovery
