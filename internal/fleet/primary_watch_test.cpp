/*
 * Drives the main till watch, the filter for cloud-hinted addresses and the cloud lookup through
 * their public calls, against servers on loopback ports. A fixture keeps the pairing in a test
 * settings store and replaces the watch's clock and mDNS browse, so a test moves time and picks
 * the candidates itself. Tests report contacts, let RunDue do the due work on their own thread,
 * then read the result from the settings, the recorded moves and the count of challenges a till
 * received. ProofTill plays the honest main till as well as those that must be refused.
 */
#include "internal/fleet/primary_watch.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <thread>

#include <nlohmann/json.hpp>

#include "internal/dbtest/store_test.h"
#include "internal/fleet/tills_repo.h"
#include "internal/settings/store.h"
#include "platform/http/http.h"
#include "tests/support/files.h"
#include "tests/support/log_capture.h"
#include "tests/support/loopback_http.h"
#include "tests/support/loopback_till.h"

namespace cv::fleet {
namespace {

using namespace std::chrono_literals;

const std::string kBearer(64, 'b');
// The clock stands here until a test moves it, which makes limits such as 89 s against 91 s exact.
const Time kNow = ParseRFC3339("2026-06-01T12:00:00Z")->time;

// Another till on a loopback port that answers proof challenges as a main
// till does, from the bearer hashes it holds, over TLS or plain HTTP; a
// forger answers with a proof under a key it does not have.
class ProofTill {
 public:
  // The hashes map a till's id to its bearer hash, the key of the proof. An empty map makes a till
  // that knows no pairing and answers 404; forge keeps the answer well formed but keys it wrongly,
  // so only the comparison of the proof can reject it. The pin enters the proof only over TLS, as
  // the asking side expects.
  ProofTill(const std::string& dir, std::string main_id, std::map<std::string, std::string> hashes,
            bool forge = false)
      : till_(dir, [this, main_id, hashes, forge](http::ResponseWriter& w, http::Request& r) {
          // Counted before any check, so a refused challenge counts too and asked() == 0 means
          // that no request arrived at all.
          asked_.fetch_add(1);
          auto body = http::ReadAll(r.body(), 1024);
          auto j = nlohmann::json::parse(body.value_or(""), nullptr, false);
          std::string till = j.value("till_id", ""), nonce = j.value("nonce", "");
          auto it = hashes.find(till);
          if (r.path() != "/api/sync/primary-proof" || it == hashes.end()) return w.WriteHeader(404);
          std::string key = forge ? std::string(64, 'f') : it->second;
          w.header().Set("Content-Type", "application/json");
          // A failed write shows in what the test's client reads.
          (void)w.Write(nlohmann::json{{"data", {{"primary_till_id", main_id},
                                                  {"proof", PrimaryProof(key, main_id, till, nonce, r.host(),
                                                                         r.tls() ? till_.Pin() : "")}}},
                                       {"error", nullptr}}
                            .dump());
        }) {}
  std::string base() const { return till_.Base(); }
  const std::string& pin() const { return till_.Pin(); }
  int asked() const { return asked_.load(); }

 private:
  // Declared before till_ and so destroyed after it: the handler that till_ runs still uses this
  // counter.
  std::atomic<int> asked_{0};
  testsupport::LoopbackTill till_;
};

// No test here starts Run, so the browse and the moves happen inside the test's own calls and the
// plain counters and vectors below need no lock.
class PrimaryWatchTest : public dbtest::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    settings_ = std::make_shared<settings::Store>(DB());
    // Nothing listens on this port, so the stored main till cannot answer by chance and a move
    // away from it is plain to see.
    Set("sync.primary_url", "http://127.0.0.1:" + std::to_string(testsupport::ClosedLoopbackPort()));
    Set("sync.bearer", kBearer);
    Set("sync.till_id", "t-2");
    watch_ = std::make_unique<PrimaryWatch>(settings_);
    watch_->now = [this] { return now_; };
    // The time limit is ignored and found_ is read at each call, so a test can change the
    // candidates between two searches.
    watch_->browse = [this](const Context&, std::chrono::nanoseconds) -> Result<std::vector<Candidate>> {
      ++browses_;
      return found_;
    };
    // Holds a reference to the fixture's list, because the watch sees this object only as a
    // MainTillMoves and the test needs the entries afterwards.
    struct recorded final : MainTillMoves {
      explicit recorded(std::vector<std::string>& out) : moves(out) {}
      std::vector<std::string>& moves;
      void Moved(const Context&, const std::string& from, const std::string& to) override {
        moves.push_back(from + " -> " + to);
      }
    };
    watch_->moves = std::make_shared<recorded>(moves_);
  }
  // A failed ASSERT here marks the test as failed but returns only from Set; the calling test runs
  // on.
  void Set(std::string_view key, std::string_view value) { ASSERT_TRUE(settings_->Set(ctx_, key, value)); }
  // A read error, a missing key and an empty value all come back as "", so a check against ""
  // cannot tell them apart.
  std::string Get(std::string_view key) {
    auto v = settings_->Get(ctx_, key);
    return v && *v ? **v : "";
  }
  std::string Dir(std::string_view name) { return tmp_.path() + "/" + std::string(name); }

  testsupport::TempDir tmp_{"primary-watch"};
  std::shared_ptr<settings::Store> settings_;
  std::unique_ptr<PrimaryWatch> watch_;
  Time now_ = kNow;
  std::vector<Candidate> found_;
  int browses_ = 0;
  std::vector<std::string> moves_;
};

TEST_F(PrimaryWatchTest, UnreachableAfterThreeFailuresOrOneWithoutARecentContact) {
  struct Case {
    std::string what;
    std::optional<std::chrono::seconds> contact_age;  // none: never
    int failures;
    bool unreachable;
    std::string stored = "";  // "sync.last_contact_at" when there is no age
  } cases[] = {
      {"one failure, the stored contact unreadable", std::nullopt, 1, true, "yesterday"},
      {"two failures 10 s after a contact", 10s, 2, false},
      {"the third failure", 10s, 3, true},
      {"one failure 89 s after the contact", 89s, 1, false},
      {"one failure 91 s after the contact", 91s, 1, true},
      {"one failure and no contact ever", std::nullopt, 1, true},
      {"no failure, no contact", std::nullopt, 0, false},
  };
  for (const Case& c : cases) {
    // A new watch per case starts with no failures and no warning given; the fixture's own watch
    // would carry its count into the next row.
    PrimaryWatch w(settings_);
    w.now = [this] { return now_; };
    Set("sync.last_contact_at", c.contact_age ? FormatRFC3339UTC(kNow - *c.contact_age) : c.stored);
    int warned = 0;
    // Adds each true as 1. With a contact 10 s old, three failures give 0 + 0 + 1; with no contact
    // ever, the first failure already gives 1.
    for (int i = 0; i < c.failures; ++i) warned += w.ContactFailed(ctx_);
    auto [since, unreachable] = w.Unreachable(ctx_);
    EXPECT_EQ(unreachable, c.unreachable) << c.what;
    EXPECT_EQ(warned, c.unreachable ? 1 : 0) << c.what << ": warned once, at the failure that made it unreachable";
    // The stored text comes back unparsed, so the unreadable "yesterday" is returned as it stands
    // although it counts as no contact.
    EXPECT_EQ(since, c.unreachable ? Get("sync.last_contact_at") : "") << c.what;
  }
}

TEST_F(PrimaryWatchTest, AnOutageSearchesAtOnceThenEveryFiveMinutes) {
  EXPECT_TRUE(watch_->ContactFailed(ctx_));
  EXPECT_FALSE(watch_->ContactFailed(ctx_)) << "the warning comes once per outage";
  EXPECT_TRUE(watch_->RunDue(ctx_));
  EXPECT_EQ(browses_, 1);
  // The wait runs from the search, not from the last failure: the failure at 299 s makes nothing
  // due, and the one at exactly 300 s does.
  now_ += 299s;
  EXPECT_FALSE(watch_->ContactFailed(ctx_));
  EXPECT_FALSE(watch_->RunDue(ctx_)) << "no second search within 300 s";
  now_ += 1s;
  // Whether a search is due is what is checked next.
  (void)watch_->ContactFailed(ctx_);
  EXPECT_TRUE(watch_->RunDue(ctx_));
  EXPECT_EQ(browses_, 2);
  watch_->ContactOK(ctx_);
  EXPECT_FALSE(watch_->Unreachable(ctx_).second);
  EXPECT_TRUE(watch_->ContactFailed(ctx_)) << "a good contact re-arms the warning";
}

TEST_F(PrimaryWatchTest, ANewAddressIsAdoptedOnlyWithTheProof) {
  ProofTill main(Dir("main"), "main-1", {{"t-2", BearerHash(kBearer)}});
  ProofTill forger(Dir("forger"), "main-1", {{"t-2", BearerHash(kBearer)}}, true);
  ProofTill impostor(Dir("impostor"), "main-9", {{"t-2", BearerHash(kBearer)}});
  ProofTill stranger(Dir("stranger"), "other-shop", {});
  Set("sync.primary_till_id", "main-1");
  Set("sync.primary_cert_pin", main.pin());
  Set("sync.primary_cert_next_pin", std::string(64, 'e'));
  const std::string old = Get("sync.primary_url");
  // Asked in this order, each candidate fails for its own reason: another id, a wrong key, a proof
  // naming main-9, and the current address with a slash added. Only the fifth can be adopted, so
  // the search must go on after each refusal.
  found_ = {{.TillID = "other-shop", .BaseURL = stranger.base()},
            {.TillID = "main-1", .BaseURL = forger.base()},
            {.TillID = "main-1", .BaseURL = impostor.base()},
            {.TillID = "main-1", .BaseURL = old + "/"},
            {.TillID = "main-1", .BaseURL = main.base()}};
  std::string logged = testsupport::Logged([&] {
    EXPECT_TRUE(watch_->ContactFailed(ctx_));
    EXPECT_TRUE(watch_->RunDue(ctx_));
  });
  EXPECT_EQ(stranger.asked(), 0) << "with the main till's id known, another id is never asked";
  EXPECT_EQ(forger.asked(), 1);
  EXPECT_EQ(impostor.asked(), 1);
  EXPECT_NE(logged.find(forger.base() + " advertises this shop's main till id but did not prove it holds this till's "
                                       "pairing (proof does not match this till's pairing)"),
            std::string::npos)
      << logged;
  EXPECT_NE(logged.find("(proof names a different till)"), std::string::npos) << logged;
  EXPECT_EQ(Get("sync.primary_url"), main.base());
  EXPECT_EQ(Get("sync.primary_cert_pin"), main.pin());
  EXPECT_EQ(Get("sync.primary_cert_next_pin"), std::string(64, 'e')) << "the same key: the held next pin stays";
  EXPECT_EQ(moves_, std::vector<std::string>{old + " -> " + main.base()});
  EXPECT_FALSE(watch_->Unreachable(ctx_).second) << "the move ends the outage";

  // The main till is where it is: a search finds nobody else to ask.
  found_ = {{.TillID = "main-1", .BaseURL = main.base()}};
  auto again = watch_->rediscover(ctx_);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "no till advertising this shop's main till id proved it holds this till's pairing");
  EXPECT_EQ(main.asked(), 1) << "a candidate at the current address is not challenged again";
}

TEST_F(PrimaryWatchTest, WithoutAProvenIdEveryAdvertiserIsAskedTheSyncedIdFirst) {
  ProofTill main(Dir("main"), "main-1", {{"t-2", BearerHash(kBearer)}});
  ProofTill other(Dir("other"), "till-x", {});
  // This id was only synced, not proven, so it sets the order and excludes nobody. It brings
  // main-1 forward although the browse lists till-x first.
  Set("lan_discovery.till_id", "main-1");
  found_ = {{.TillID = "till-x", .BaseURL = other.base()}, {.TillID = "main-1", .BaseURL = main.base()}};
  auto moved = watch_->rediscover(ctx_);
  ASSERT_TRUE(moved) << moved.error().message();
  EXPECT_EQ(other.asked(), 0) << "the till with the synced id proved first";
  EXPECT_EQ(Get("sync.primary_till_id"), "main-1");
  EXPECT_EQ(Get("sync.primary_cert_pin"), main.pin()) << "the first proof over TLS names the pin";

  Set("sync.bearer", "");
  auto unpaired = watch_->rediscover(ctx_);
  ASSERT_FALSE(unpaired);
  EXPECT_EQ(unpaired.error().message(), "this till has no pairing to prove");
}

TEST_F(PrimaryWatchTest, ANewKeyIsAdoptedAfterItsReproof) {
  ProofTill main(Dir("main"), "main-1", {{"t-2", BearerHash(kBearer)}});
  const std::string old_pin(64, 'a');
  Set("sync.primary_url", main.base());
  Set("sync.primary_cert_pin", old_pin);
  Set("sync.primary_cert_next_pin", std::string(64, 'e'));

  // The pin, then the address, differs from the settings, as when another caller has already
  // adopted a change. Both count as success, and the main till is not contacted.
  EXPECT_TRUE(watch_->Reproof(ctx_, main.base(), std::string(64, 'c'))) << "a stale view: nothing to do";
  EXPECT_TRUE(watch_->Reproof(ctx_, "http://127.0.0.1:1", old_pin));
  EXPECT_EQ(main.asked(), 0);

  // The added slash must not make the address look stale, or the new key would never be adopted.
  ASSERT_TRUE(watch_->Reproof(ctx_, main.base() + "/", old_pin));
  EXPECT_EQ(Get("sync.primary_cert_pin"), main.pin());
  EXPECT_EQ(Get("sync.primary_cert_next_pin"), "") << "adopting a pin empties the next pin";
  EXPECT_EQ(Get("sync.primary_till_id"), "main-1");
  EXPECT_TRUE(watch_->Reproof(ctx_, main.base(), main.pin())) << "the pinned key again: nothing changes";
  EXPECT_EQ(Get("sync.primary_cert_pin"), main.pin());
}

TEST_F(PrimaryWatchTest, AFailedReproofKeepsThePinAndWaitsAMinute) {
  ProofTill forger(Dir("forger"), "main-1", {{"t-2", BearerHash(kBearer)}}, true);
  const std::string pin(64, 'a');
  Set("sync.primary_url", forger.base());
  Set("sync.primary_cert_pin", pin);
  std::string logged = testsupport::Logged([&] {
    auto first = watch_->Reproof(ctx_, forger.base(), pin);
    ASSERT_FALSE(first);
    EXPECT_EQ(first.error().message(), "proof does not match this till's pairing");
    now_ += 59s;
    auto second = watch_->Reproof(ctx_, forger.base(), pin);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().message(), "re-proof refused a moment ago — not trying again yet");
  });
  EXPECT_EQ(forger.asked(), 1) << "the second one sent nothing";
  EXPECT_NE(logged.find("presented a new certificate but did not prove it holds this till's pairing"),
            std::string::npos)
      << logged;
  EXPECT_EQ(Get("sync.primary_cert_pin"), pin);
  // Now 61 s after the failed proof but only 2 s after the refused call. That a challenge goes out
  // shows the refusal did not restart the minute.
  now_ += 2s;
  EXPECT_FALSE(watch_->Reproof(ctx_, forger.base(), pin));
  EXPECT_EQ(forger.asked(), 2);
}

TEST_F(PrimaryWatchTest, TheFirstGoodContactLearnsAMissingIdAndPinOnce) {
  ProofTill main(Dir("main"), "main-1", {{"t-2", BearerHash(kBearer)}});
  Set("sync.primary_url", main.base());
  watch_->ContactOK(ctx_);
  // No contact has failed, so the work done here is the back-fill and not a search.
  EXPECT_TRUE(watch_->RunDue(ctx_));
  EXPECT_EQ(Get("sync.primary_till_id"), "main-1");
  EXPECT_EQ(Get("sync.primary_cert_pin"), main.pin());
  // The id is missing again, which would call for another back-fill if the watch did not remember
  // having tried.
  Set("sync.primary_till_id", "");
  watch_->ContactOK(ctx_);
  EXPECT_FALSE(watch_->RunDue(ctx_)) << "once per process";
  EXPECT_EQ(main.asked(), 1);
}

// Covers the port bounds (1 and 65535 pass, 0 and 65536 do not), spaces around the address, and
// IPv6 unique-local and link-local addresses. Loopback, multicast and public addresses give "", as
// does a host name.
TEST(CloudCandidate, OnlyAShopNetworkAddressWithAPort) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {" 192.168.1.9:8080 ", "http://192.168.1.9:8080"},
      {"10.0.0.2:1", "http://10.0.0.2:1"},
      {"172.31.0.5:65535", "http://172.31.0.5:65535"},
      {"169.254.3.4:8080", "http://169.254.3.4:8080"},
      {"[fd12::5]:8080", "http://[fd12::5]:8080"},
      {"[fe80::1]:8080", "http://[fe80::1]:8080"},
      {"8.8.8.8:8080", ""},
      {"127.0.0.1:8080", ""},
      {"0.0.0.0:8080", ""},
      {"224.0.0.251:5353", ""},
      {"[2001:db8::1]:8080", ""},
      {"192.168.1.9:0", ""},
      {"192.168.1.9:65536", ""},
      {"192.168.1.9", ""},
      {"main.local:8080", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(cloudCandidateURL(c.in), c.want) << c.in;
}

TEST(CloudLookup, AnAnswerAndAnHourOfNotFound) {
  std::atomic<int> status{404};
  std::string seen;
  std::mutex mu;
  testsupport::LoopbackHTTP cloud([&](const std::string& head) {
    std::lock_guard lock(mu);
    seen = head;
    return testsupport::LoopbackHTTP::Reply{
        .status = status.load(), .body = R"({"data":{"lan_address":" 192.168.1.9:8080 "},"error":null})"};
  });
  Time now = kNow;
  // The slash after the endpoint and the spaces around the store id are there to be removed; the
  // inner space must survive as %20 in the request.
  auto lookup = newCloudLookup([&] { return CloudCredentials{cloud.URL() + "/", " shop 1 ", "tok"}; },
                               [&] { return now; });
  Context ctx = Context::Background();
  EXPECT_EQ(lookup(ctx).value_or("error"), "");
  EXPECT_NE(seen.find("GET /v1/stores/main-till-address?store_id=shop%201 "), std::string::npos) << seen;
  EXPECT_NE(seen.find("Authorization: Bearer tok"), std::string::npos) << seen;
  status = 200;
  now += 59min;
  EXPECT_EQ(lookup(ctx).value_or("error"), "") << "the 404 is remembered";
  EXPECT_EQ(cloud.requests(), 1);
  // Exactly 60 minutes after the 404, the lookup asks again. The good answer is not remembered:
  // the next call, at the same time, reaches the cloud and gets the 503.
  now += 1min;
  EXPECT_EQ(lookup(ctx).value_or("error"), "192.168.1.9:8080");
  status = 503;
  auto failed = lookup(ctx);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "cloud answered 503 Service Unavailable");
  auto unset = newCloudLookup([&] { return CloudCredentials{cloud.URL(), "shop", ""}; });
  EXPECT_EQ(unset(ctx).value_or("error"), "");
  // The three are the 404, the 200 and the 503; the call at 59 minutes and the one without a token
  // add none.
  EXPECT_EQ(cloud.requests(), 3) << "no token, no request";
}

}  // namespace
}  // namespace cv::fleet
