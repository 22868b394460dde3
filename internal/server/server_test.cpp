/*
 * Runs the real Start on a thread of its own against a temporary data folder and questions it over
 * loopback with curl, so port choice, TLS identity, shutdown order and log lines are checked from
 * outside. A Running learns its port from the "listening on" log line; the tests then use that
 * port, the captured log and the task group. Ending the context, collecting Start's result and
 * waiting for the group are separate steps, which lets a test tell the end of serving from the end
 * of the background work. The data folder is set for the whole process, so two Running objects
 * must not overlap.
 */
#include "internal/server/server.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <latch>
#include <thread>

#include "internal/config/config.h"
#include "internal/db/db.h"
#include "internal/dbtest/fresh_db.h"
#include "internal/lantls/cert.h"
#include "internal/paths/paths.h"
#include "internal/server/capture_test.h"
#include "internal/settings/settings_repo.h"
#include "internal/tasks/group.h"
#include "platform/http/http.h"
#include "tests/support/curl_get.h"
#include "tests/support/files.h"
#include "tests/support/loopback_socket.h"
#include "tests/support/eventually.h"

namespace cv::server {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using testsupport::CurlGet;
using testsupport::FileMode;

struct RunOptions {
  // Port 0 lets the system pick a free port, so a test does not depend on a fixed one being free.
  std::string listen = "127.0.0.1:0";
  bool demo = false;
  std::shared_ptr<db::DB> db;
  std::function<void(const std::string& data)> prepare;  // the data folder before the start
};

// Start on its own thread with a data folder of its own, on a loopback port.
class Running {
 public:
  explicit Running(http::Handler h, RunOptions o = {}) {
    ::setenv("CV_OPEN_BROWSER", "0", 1);
    // Set before prepare and before the server's thread begins, so both find the folder in place.
    paths::SetDataDir(data_.path());
    if (o.prepare) o.prepare(data_.path());
    std::shared_ptr<db::DB> database = o.db;
    cfg_.ListenAddr = std::move(o.listen);
    cfg_.Demo = o.demo;
    cfg_.DataDir = data_.path();
    cfg_.DBPath = data_ / "corvane-pos.db";
    std::tie(ctx_, cancel_) = WithCancel(Context::Background());
    result_ = std::async(std::launch::async, [this, h = std::move(h), database] {
      return Start(ctx_, cfg_, h, database, wg_);
    });
    // Until it listens or has returned (the hang limit at most: a bound against a hang).
    std::string line;
    // Two ways out besides the time limit: the log line arrives, or Start has already returned, as
    // it does on a bind error. In the second case port_ stays 0, which the tests check before they
    // connect.
    for (auto until = std::chrono::steady_clock::now() + testsupport::kHangLimit;
         line.empty() && std::chrono::steady_clock::now() < until;) {
      line = log_.WaitFor("listening on ", 50ms);
      if (result_.wait_for(0s) == std::future_status::ready) break;
    }
    if (!line.empty()) {
      std::string addr = line.substr(line.find("listening on ") + 13);
      port_ = std::stoi(addr.substr(addr.rfind(':') + 1));
    }
  }
  ~Running() {
    // A test may have called Stop already. The wait that follows lets the background tasks end
    // before the members they use, the log and the temporary folder among them, are destroyed.
    Stop();
    wg_.WaitFor(testsupport::kHangLimit);
    paths::SetDataDir("");
  }

  // Ends the process context; the shutdown task runs.
  void Stop() { cancel_(); }
  // What Start returned (waiting at most the limit: a bound, never a condition).
  std::optional<Status> Returned(std::chrono::seconds limit = testsupport::kHangLimit) {
    // Hands the status out once: get() empties the future, and waiting on an emptied one is
    // undefined. After a nullopt the call may be repeated.
    if (result_.wait_for(limit) != std::future_status::ready) return std::nullopt;
    return result_.get();
  }

  std::string URL(std::string_view scheme, std::string_view path = "/") const {
    return fmt::format("{}://127.0.0.1:{}{}", scheme, port_, path);
  }
  int port() const { return port_; }
  const std::string& data() const { return data_.path(); }
  tasks::Group& wg() { return wg_; }
  Captured& log() { return log_; }

 private:
  Captured log_;
  testsupport::TempDir data_{"server"};
  config::Config cfg_;
  Context ctx_;
  CancelFunc cancel_;
  tasks::Group wg_;
  // Declared after everything Start uses, so it is destroyed before them. A future from std::async
  // blocks in its destructor until the thread ends, so Start cannot outlive ctx_, cfg_ or wg_ even
  // if no test took its result.
  std::future<Status> result_;
  int port_ = 0;
};

// Tells the client how its request arrived: "plain", or "tls " and the pin of the identity it was
// served with, so one body proves both the protocol and the certificate.
http::Handler Who() {
  return [](http::ResponseWriter& w, http::Request& r) {
    // A failed write shows in what the test's client reads.
    (void)w.Write(r.tls() ? "tls " + lantls::ServedPin(r) : std::string("plain"));
  };
}

TEST(Start, PlainAndTLSOnOnePortWithTheLANIdentity) {
  Running s(Who());
  ASSERT_GT(s.port(), 0) << s.log().All();
  EXPECT_EQ(s.log().Count("[LAN TLS] serving TLS on the same port"), 1);
  EXPECT_FALSE(s.log().Count("was busy")) << "127.0.0.1:0 is never moved";
  auto served = lantls::Serving();
  ASSERT_TRUE(served);
  EXPECT_EQ(served->dir(), s.data() + "/tls");
  EXPECT_EQ(FileMode(s.data() + "/tls"), 0700u);
  EXPECT_EQ(FileMode(s.data() + "/tls/key.pem"), 0600u);

  auto plain = CurlGet(s.URL("http"));
  EXPECT_EQ(plain.body, "plain") << plain.error;
  // The client offers HTTP/2 and must still be answered in HTTP/1.1.
  auto tls = CurlGet(s.URL("https"), {.pin = served->Pin(), .offer_h2 = true});
  EXPECT_EQ(tls.body, "tls " + served->Pin()) << tls.error;
  EXPECT_EQ(tls.http_version, CURL_HTTP_VERSION_1_1);
  auto old = CurlGet(s.URL("https"), {.tls12_only = true});
  EXPECT_NE(old.code, CURLE_OK) << "TLS 1.2 is refused";

  s.Stop();
  auto st = s.Returned();
  ASSERT_TRUE(st) << "Start returns once the shutdown began";
  EXPECT_TRUE(*st) << st->error().message();
  // Start's return does not cover the shutdown task, which joined the group; this second wait
  // does.
  EXPECT_TRUE(s.wg().WaitFor(testsupport::kHangLimit));
  EXPECT_EQ(s.log().Count("shutting down HTTP server..."), 1);
  EXPECT_NE(CurlGet(s.URL("http")).code, CURLE_OK) << "nothing listens any more";
}

TEST(Start, ALongRequestFinishesBeforeTheDatabaseCloses) {
  auto fx = dbtest::FreshDB::MustMake();
  // The deleter does nothing because the fixture owns the database; the server only borrows it.
  std::shared_ptr<db::DB> database(&fx->db(), [](db::DB*) {});
  ASSERT_TRUE(settings::SettingsRepo(*database).Set(Context(), *database, "test.value", "read in time"));
  // entered tells the test that the handler is running; release holds the handler there until the
  // shutdown has been seen to begin.
  std::latch entered(1), release(1);
  std::mutex mu;
  std::vector<std::string> events;
  auto note = [&](std::string e) {
    std::lock_guard lock(mu);
    events.push_back(std::move(e));
  };
  http::Handler slow = [&](http::ResponseWriter& w, http::Request&) {
    entered.count_down();
    release.wait();
    Context bg;
    auto value = settings::SettingsRepo(*database).Get(bg, *database, "test.value");
    note(value ? "handler read the database" : "handler failed: " + value.error().message());
    // A failed write shows in what the test's client reads.
    (void)w.Write(value && *value ? **value : std::string("nothing"));
  };
  Running s(slow, {.db = database});
  ASSERT_GT(s.port(), 0) << s.log().All();

  // On a thread of its own, since the request blocks until release is counted down further on.
  auto answer = std::async(std::launch::async, [&] { return CurlGet(s.URL("http", "/slow")); });
  entered.wait();
  s.Stop();
  ASSERT_FALSE(s.log().WaitFor("shutting down HTTP server...").empty());
  auto st = s.Returned();
  ASSERT_TRUE(st) << "serving ends as soon as the shutdown begins, while the request still runs";
  EXPECT_TRUE(*st);
  EXPECT_NE(CurlGet(s.URL("http")).code, CURLE_OK) << "no new connections";
  // Here a timeout is the expected result, so the wait is kept short.
  EXPECT_FALSE(s.wg().WaitFor(100ms)) << "the shutdown task waits for the request";

  release.count_down();
  // The boot's stop path: wait for the group, then close the database.
  EXPECT_TRUE(s.wg().WaitFor(testsupport::kHangLimit));
  note("background work drained");
  fx->db().Close();
  note("database closed");

  auto a = answer.get();
  EXPECT_EQ(a.status, 200) << a.error;
  EXPECT_EQ(a.body, "read in time");
  // The order is the point of the test: a database closed before the group was drained would show
  // as "handler failed" or as a different sequence.
  EXPECT_EQ(events, (std::vector<std::string>{"handler read the database", "background work drained",
                                              "database closed"}));
}

TEST(Start, ABusyPortIsLoggedWithTheAddressUsedInstead) {
  // Keeps the port occupied for the whole test, so Start has to move to another one.
  testsupport::HeldPort held;
  std::string addr = held.addr();

  Running s(Who(), {.listen = addr});
  ASSERT_GT(s.port(), 0) << s.log().All();
  EXPECT_NE(s.port(), held.port());
  EXPECT_EQ(s.log().Count(fmt::format("port {} was busy — listening on 127.0.0.1:{} instead", addr, s.port())), 1)
      << s.log().All();
  EXPECT_EQ(CurlGet(s.URL("http")).body, "plain");
}

TEST(Start, DemoModeBindsExactlyAndServesNoTLS) {
  testsupport::HeldPort held;
  std::string addr = held.addr();
  {
    // Demo mode does not move to a nearby port: the held one makes Start return the bind error.
    // The block ends this run before the next Running sets its own data folder.
    Running busy(Who(), {.listen = addr, .demo = true});
    auto st = busy.Returned();
    ASSERT_TRUE(st);
    ASSERT_FALSE(*st);
    EXPECT_THAT(st->error().message(), ::testing::StartsWith("demo mode binds exactly " + addr + ": "));
    EXPECT_FALSE(fs::exists(busy.data() + "/tls"));
  }

  Running demo(Who(), {.demo = true});
  ASSERT_GT(demo.port(), 0);
  EXPECT_EQ(demo.log().Count("[LAN TLS]"), 0);
  EXPECT_EQ(lantls::Serving(), nullptr);
  EXPECT_EQ(CurlGet(demo.URL("http")).body, "plain");
  EXPECT_NE(CurlGet(demo.URL("https")).code, CURLE_OK);
  EXPECT_FALSE(fs::exists(demo.data() + "/tls"));
}

TEST(Start, WithoutAUsableIdentityItServesPlainHTTPOnly) {
  std::string key;
  // The broken key has to be on disk before Start looks for an identity. The checks below then
  // want plain HTTP to work, TLS to be refused and the file to be unchanged.
  Running s(Who(), {.prepare = [&](const std::string& data) {
              key = data + "/tls/key.pem";
              fs::create_directories(data + "/tls");
              std::ofstream(key) << "not a key\n";
            }});
  ASSERT_GT(s.port(), 0) << s.log().All();
  EXPECT_EQ(s.log().Count("[LAN TLS] serving plain HTTP only: lantls: " + key + " is not PEM (left as is)"), 1)
      << s.log().All();
  EXPECT_EQ(lantls::Serving(), nullptr);
  EXPECT_EQ(CurlGet(s.URL("http")).body, "plain");
  EXPECT_NE(CurlGet(s.URL("https")).code, CURLE_OK);
  EXPECT_EQ(testsupport::ReadFile(key), "not a key\n") << "left for a person to look at";
}

}  // namespace
}  // namespace cv::server
