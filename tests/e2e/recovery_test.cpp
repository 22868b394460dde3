// A till whose database cannot be opened or migrated serves the recovery
// site on its address until the operator retries or a signal stops it.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <regex>

#include "internal/db/db.h"
#include "internal/dbtest/fresh_db.h"
#include "tests/e2e/support/process.h"
#include "tests/support/curl_get.h"
#include "tests/support/eventually.h"

namespace cv::e2e {
namespace {

using namespace std::chrono_literals;

using Answer = testsupport::CurlExchange;

Answer Ask(const std::string& method, const std::string& url) { return testsupport::CurlRequest(method, url); }

// The caller picks the port, because the tests need the same number again for their request URLs
// and for the expected "listening on" line.
std::map<std::string, std::string> TillEnv(const std::string& dir, int port) {
  return {{"CV_DATA_DIR", dir}, {"CV_LISTEN_ADDR", "127.0.0.1:" + std::to_string(port)}, {"CV_OPEN_BROWSER", "0"}};
}

// A database that this build's migrations refuse (a newer version wrote
// it) but whose sales still read: one sale made today.
void NewerDatabaseWithASale(const std::string& path) {
  // Opening a path with no file yet has to create the tables too: both inserts below rely on them,
  // with no schema step here.
  auto d = db::Open(path);
  ASSERT_TRUE(d) << d.error();
  Context ctx;
  // The receipt number starts with an equals sign on purpose, so the CSV export has a formula-like
  // cell to defuse. created_at is in UTC while local_date is the day in local time, which makes
  // the sale today's by the till's own clock.
  ASSERT_TRUE((*d)->Exec(ctx,
                         "INSERT INTO sales (id, receipt_no, subtotal, total, tender_type, status, created_at, local_date) "
                         "VALUES ('s1', '=R-0001', 1250, 1250, 'cash', 'completed', strftime('%Y-%m-%dT%H:%M:%SZ','now'), "
                         "date('now', 'localtime'))"));
  ASSERT_TRUE((*d)->Exec(ctx, "INSERT INTO schema_migrations (version, name) VALUES (999, '999_future.sql')"));
}

TEST(Recovery, ABrokenDatabaseServesTheRecoverySiteUntilASignal) {
  // kind is the word the log puts in brackets after "boot failed"; it goes into a regex unescaped,
  // so it must hold no special characters. message is matched against the served HTML, hence the
  // escaped apostrophe. safe_mode says whether the sales can still be read and exported.
  struct Case {
    const char* name;
    std::function<void(const std::string& db_path)> prepare;
    std::string kind;
    std::string message;
    bool safe_mode;
  } cases[] = {
      {"not a database",
       [](const std::string& p) { std::ofstream(p) << std::string(8192, 'x'); },
       "db_open",
       "The till couldn&#39;t open its database.",
       false},
      {"written by a newer version", NewerDatabaseWithASale, "migration",
       "The till couldn&#39;t finish an update to its database.", true},
  };
  for (const auto& c : cases) {
    dbtest::TempDir dir("cv-e2e-recovery");
    std::string db_path = dir.Join("corvane-pos.db");
    c.prepare(db_path);
    // Measured after prepare and before the program starts, so it is the size of the refused file
    // (8192 bytes in the first case) that must still hold after the stop.
    auto before = std::filesystem::file_size(db_path);
    int port = FreeLoopbackPort();
    std::string base = "http://127.0.0.1:" + std::to_string(port);
    Process till(PosBinary(), {.env = TillEnv(dir.path(), port), .cwd = dir.path()});
    // No request may go out before this line appears: until then nothing need be listening on the
    // port.
    ASSERT_TRUE(till.WaitForOutput("serving recovery screen on", testsupport::kHangLimit)) << c.name << "\n" << till.Output();
    // The reference is two groups of four upper-case hex digits, such as 0A1F-93BC; the port is
    // left open in the pattern.
    EXPECT_TRUE(std::regex_search(till.Output(), std::regex("boot failed \\(" + c.kind + "\\), serving recovery "
                                                            "screen on 127\\.0\\.0\\.1:[0-9]+ — ref "
                                                            "[0-9A-F]{4}-[0-9A-F]{4}: ")))
        << c.name << "\n" << till.Output();

    Answer health = Ask("GET", base + "/healthz");
    EXPECT_EQ(health.status, 503) << c.name;
    // The line breaks on both sides make this a whole header line, and case is ignored because
    // HTTP header names have none.
    EXPECT_TRUE(std::regex_search(health.headers, std::regex("\r\nX-CV-Mode: recovery\r\n", std::regex::icase)))
        << c.name << health.headers;
    Answer page = Ask("GET", base + "/");
    EXPECT_EQ(page.status, 200) << c.name;
    EXPECT_NE(page.body.find(c.message), std::string::npos) << c.name << "\n" << page.body;
    // Comparing two booleans checks both directions: the link must be there when the sales can be
    // read and absent when they cannot.
    EXPECT_EQ(page.body.find("/recovery/safe-mode") != std::string::npos, c.safe_mode) << c.name;
    Answer csv = Ask("GET", base + "/recovery/safe-mode/export.csv");
    if (c.safe_mode) {
      EXPECT_EQ(csv.status, 200) << c.name;
      // The newline ties the match to the start of a row. The apostrophe before the equals sign
      // makes a spreadsheet show the cell as text instead of running it as a formula.
      EXPECT_NE(csv.body.find("\n'=R-0001,1250,cash,"), std::string::npos) << csv.body;
    } else {
      EXPECT_EQ(csv.status, 404) << c.name;
    }

    till.Signal(SIGTERM);
    EXPECT_EQ(till.Wait(testsupport::kHangLimit), 0) << c.name << "\n" << till.Output();
    EXPECT_EQ(std::filesystem::file_size(db_path), before) << c.name << ": the database is left as it was";
  }
}

TEST(Recovery, RetryRepeatsTheBootOnceTheCauseIsGone) {
  dbtest::TempDir dir("cv-e2e-recovery");
  std::string db_path = dir.Join("corvane-pos.db");
  std::ofstream(db_path) << std::string(8192, 'x');
  int port = FreeLoopbackPort();
  std::string base = "http://127.0.0.1:" + std::to_string(port);
  Process till(PosBinary(), {.env = TillEnv(dir.path(), port), .cwd = dir.path()});
  ASSERT_TRUE(till.WaitForOutput("serving recovery screen on", testsupport::kHangLimit)) << till.Output();

  // Still broken: the retry is taken, the boot fails again with a new code.
  EXPECT_EQ(Ask("POST", base + "/api/recovery/retry").status, 202);
  ASSERT_TRUE(till.WaitForOutput("recovery mode: retry requested, re-attempting boot", testsupport::kHangLimit)) << till.Output();
  // Collects the codes from the whole output so far, in the order they were logged, one for each
  // failed boot. The output is fetched anew on each call, so the function can be polled.
  auto refs = [&] {
    std::string out = till.Output();
    std::vector<std::string> found;
    std::regex ref(" — ref ([0-9A-F]{4}-[0-9A-F]{4}): ");
    for (std::sregex_iterator it(out.begin(), out.end(), ref), end; it != end; ++it) found.push_back((*it)[1]);
    return found;
  };
  // The result can be ignored because the count is asserted below, where exactly two also rules
  // out a third boot nobody asked for.
  testsupport::Eventually([&] { return refs().size() >= 2; });
  auto codes = refs();
  ASSERT_EQ(codes.size(), 2u) << till.Output();
  EXPECT_NE(codes[0], codes[1]);

  // The cause removed (the support line's advice): the same process comes up.
  std::filesystem::remove(db_path);
  // Repeated until it is accepted, since the recovery site of the second failure may not answer
  // yet when its code is logged. Polling ends at the first 202.
  testsupport::Eventually([&] { return Ask("POST", base + "/api/recovery/retry").status == 202; });
  // The recovery line says "serving recovery screen on", so nothing logged earlier can satisfy
  // this wait.
  ASSERT_TRUE(till.WaitForOutput("listening on 127.0.0.1:" + std::to_string(port), testsupport::kHangLimit)) << till.Output();
  Answer health = Ask("GET", base + "/healthz");
  EXPECT_EQ(health.status, 200) << health.body;
  EXPECT_FALSE(std::regex_search(health.headers, std::regex("X-CV-Mode", std::regex::icase)));
  till.Signal(SIGTERM);
  EXPECT_EQ(till.Wait(testsupport::kHangLimit), 0) << till.Output();
  // The file was removed above, so its presence shows that the retried boot made a new database.
  EXPECT_TRUE(std::filesystem::exists(db_path));
}

TEST(Recovery, APublicDemoNeverOffersIt) {
  dbtest::TempDir dir("cv-e2e-recovery");
  std::ofstream(dir.Join("corvane-pos.db")) << std::string(8192, 'x');
  auto env = TillEnv(dir.path(), FreeLoopbackPort());
  env["CV_DEMO"] = "true";
  env["CV_DEMO_TOKEN"] = "t";
  Process till(PosBinary(), {.env = env, .cwd = dir.path()});
  // No signal is sent: the program has to end by itself, with status 1. Waiting for the end also
  // means the output checked below is complete.
  ASSERT_EQ(till.Wait(testsupport::kHangLimit), 1) << till.Output();
  EXPECT_NE(till.Output().find("[ERROR] server stopped: boot failed in demo mode — refusing boot-failure recovery "
                               "mode (ADR-0113): "),
            std::string::npos)
      << till.Output();
  EXPECT_EQ(till.Output().find("serving recovery screen"), std::string::npos);
}

}  // namespace
}  // namespace cv::e2e
