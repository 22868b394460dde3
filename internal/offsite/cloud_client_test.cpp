/*
 * Drives HTTPCloud against a local fake cloud that records each request and can be scripted to
 * give a chosen answer. The tests compare the recorded requests with exact expected text, then
 * check how answers turn into results, APIErrors or network errors. The fixture's connection is
 * read through a resolver at request time, so a test changes the client's target or credentials by
 * editing conn. The last test swaps that resolver for the configuration-backed one and has to
 * reset the learned identity before it ends.
 */
#include "internal/offsite/cloud_client.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "internal/cloud/enrol/enrol.h"
#include "internal/config/config.h"
#include "internal/dbtest/fresh_db.h"
#include "internal/offsite/test_support.h"
#include "internal/tasks/group.h"
#include "tests/support/eventually.h"
#include "tests/support/fake_cloud.h"

namespace cv::offsite {
namespace {

using nlohmann::json;
using testsupport::FakeCloud;
using Reply = FakeCloud::Reply;

class OffsiteCloudClient : public ::testing::Test {
 protected:
  // Declared first because conn takes its base URL from the running fake.
  FakeCloud fake;
  Conn conn{fake.Base(), "store-1", "tok-1"};
  // The resolver returns a copy of conn on each call, so edits a test makes after construction
  // reach the next request. The client is built with kHangLimit in place of the long limit of
  // NewCloudHTTP.
  HTTPCloud cloud{[this] { return conn; }, netaccess::NewClient(testsupport::kHangLimit)};
  Context ctx;

  // Copies the APIError out, so the result does not depend on the error's lifetime. Without one it
  // records a failure and returns an empty APIError, which lets the caller's comparisons fail
  // normally instead of dereferencing null.
  APIError Refusal(const Error& e) {
    const APIError* a = AsAPIError(e);
    EXPECT_NE(a, nullptr) << e.message();
    return a ? *a : APIError{};
  }
};

// Runs the twelve operations as one backup's life. The order of the table matters: Begin supplies
// the id the later cases use, PutPart stores the bytes that Status and GetPart read back, and List
// expects the completed backup.
TEST_F(OffsiteCloudClient, EveryOperationSendsItsRequest) {
  const std::string part = "sealed-bytes";
  const std::string digest = FakeCloud::Sha256Hex(part);
  std::string id;
  struct Case {
    std::string name;
    std::function<void()> call;
    std::string method, path, query, body, content_type, part_digest;
  };
  // "{id}" in a path is a placeholder, because the backup id is unknown until the Begin case has
  // run. An empty part_digest means the part headers are not checked.
  std::vector<Case> cases = {
      {"Begin",
       [&] {
         // The store id given here is deliberately not the connection's: the expected body holds
         // "store-1", so the client must overwrite the caller's value. Complete and PutKey repeat
         // this with "x".
         auto r = cloud.Begin(ctx, {.store_id = "not-mine", .snapshot_bytes = 10, .taken_at = "2026-05-01T09:30:00Z",
                                    .app_version = "1.2.3", .schema_version = 42, .format = 1, .dek_generation = 2,
                                    .key_fingerprint = "fp"});
         ASSERT_TRUE(r) << r.error().message();
         id = r->backup_id;
       },
       "POST", "/v1/stores/backups", "",
       R"({"store_id":"store-1","snapshot_bytes":10,"taken_at":"2026-05-01T09:30:00Z","app_version":"1.2.3","schema_version":42,"format":1,"dek_generation":2,"key_fingerprint":"fp"})",
       "application/json"},
      {"PutPart", [&] { ASSERT_TRUE(cloud.PutPart(ctx, id, 1, part, digest)); }, "PUT", "/v1/stores/backups/{id}/parts/1",
       "store_id=store-1", part, "application/octet-stream", digest},
      {"Status",
       [&] {
         auto r = cloud.Status(ctx, id);
         ASSERT_TRUE(r);
         ASSERT_EQ(r->parts.size(), 1u);
         EXPECT_EQ(r->parts[0].sha256, digest);
         // "sealed-bytes" is 12 bytes long, the same figure Complete reports as ciphertext_bytes.
         EXPECT_EQ(r->parts[0].bytes, 12);
       },
       "GET", "/v1/stores/backups/{id}", "store_id=store-1", ""},
      {"Complete",
       [&] { ASSERT_TRUE(cloud.Complete(ctx, id, {.store_id = "x", .parts = 1, .ciphertext_bytes = 12, .plaintext_bytes = 9})); },
       "POST", "/v1/stores/backups/{id}/complete", "",
       R"({"store_id":"store-1","parts":1,"ciphertext_bytes":12,"plaintext_bytes":9})", "application/json"},
      {"List",
       [&] {
         auto r = cloud.List(ctx);
         ASSERT_TRUE(r);
         ASSERT_EQ(r->backups.size(), 1u);
         EXPECT_EQ(r->backups[0].backup_id, id);
         EXPECT_FALSE(r->delete_after);
       },
       "GET", "/v1/stores/backups", "store_id=store-1", ""},
      {"RequestRestore",
       [&] {
         auto r = cloud.RequestRestore(ctx, id, HaveKey{3, "fp3"});
         ASSERT_TRUE(r);
         EXPECT_EQ(r->request_id, "rr-1");
       },
       "POST", "/v1/stores/backups/{id}/restore-requests", "",
       R"({"store_id":"store-1","have_key":{"generation":3,"fingerprint":"fp3"}})", "application/json"},
      {"GetKey",
       [&] {
         auto r = cloud.GetKey(ctx);
         ASSERT_TRUE(r);
         EXPECT_FALSE(r->generation);
         EXPECT_FALSE(r->fingerprint);
       },
       "GET", "/v1/stores/backups/key", "store_id=store-1", ""},
      {"PutKey", [&] { ASSERT_TRUE(cloud.PutKey(ctx, KeyPut{.store_id = "x", .generation = 1, .fingerprint = "fp1"})); },
       "PUT", "/v1/stores/backups/key", "store_id=store-1", R"({"store_id":"store-1","generation":1,"fingerprint":"fp1"})",
       "application/json"},
      {"RequestKeyLink", [&] { ASSERT_TRUE(cloud.RequestKeyLink(ctx)); }, "POST", "/v1/stores/backups/key-requests", "",
       R"({"store_id":"store-1"})", "application/json"},
      {"PollRestore",
       [&] {
         auto r = cloud.PollRestore(ctx, "rr-1");
         ASSERT_TRUE(r);
         EXPECT_EQ(r->status.value_or(""), "pending");
         EXPECT_FALSE(r->dek_b64);
       },
       "GET", "/v1/stores/backups/restore-requests/rr-1", "store_id=store-1", ""},
      {"GetPart",
       [&] {
         std::string got;
         ASSERT_TRUE(cloud.GetPart(ctx, id, 1, "rr-1", offsite::testing::StringSink(got), 64));
         EXPECT_EQ(got, part);
       },
       "GET", "/v1/stores/backups/{id}/parts/1", "request_id=rr-1&store_id=store-1", ""},
      {"Result", [&] { ASSERT_TRUE(cloud.Result(ctx, "rr-1", "restored", "")); }, "POST",
       "/v1/stores/backups/restore-requests/rr-1/result", "",
       R"({"store_id":"store-1","outcome":"restored","error_code":""})", "application/json"},
  };
  // An ASSERT inside a case's lambda leaves only that lambda, so the loop goes on to the request
  // checks. If Begin fails, id stays empty and the later cases fail too.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    size_t before = fake.Requests().size();
    c.call();
    auto seen = fake.Requests();
    // Exactly one more request: a silent retry or an extra lookup would fail here.
    ASSERT_EQ(seen.size(), before + 1);
    auto r = seen.back();
    std::string path = c.path;
    // Done after the call, since Begin fills id only while it runs.
    if (auto at = path.find("{id}"); at != std::string::npos) path.replace(at, 4, id);
    EXPECT_EQ(r.method, c.method);
    EXPECT_EQ(r.path, path);
    EXPECT_EQ(r.query, c.query);
    // Compared as text, not as parsed JSON, so the order of members counts, and so does leaving
    // one out: PutKey without a key must send no dek_b64 at all.
    EXPECT_EQ(r.body, c.body);
    EXPECT_EQ(r.headers["authorization"], "Bearer tok-1");
    // A missing header counts as "", so requests without a body must not name a content type.
    EXPECT_EQ(r.headers.count("content-type") ? r.headers["content-type"] : "", c.content_type);
    if (!c.part_digest.empty()) {
      EXPECT_EQ(r.headers["x-cv-part-sha256"], c.part_digest);
      EXPECT_EQ(r.headers["content-length"], std::to_string(part.size()));
    }
  }
  // A part streams out, never more of it than asked for.
  std::string cut;
  // Reaching the limit is a success, not an error: of the 12 bytes only "sea" arrives. The GetPart
  // case above passes 64 and gets the whole part.
  ASSERT_TRUE(cloud.GetPart(ctx, id, 1, "rr-1", offsite::testing::StringSink(cut), 3));
  EXPECT_EQ(cut, part.substr(0, 3));
}

TEST_F(OffsiteCloudClient, IdsAreOneEscapedSegmentAndTheBaseLosesItsSlashes) {
  // The client must drop both slashes, or the path would begin with "///v1".
  conn.BaseURL = fake.Base() + "//";
  std::string none;
  (void)cloud.GetPart(ctx, "a/b", 3, "r1", offsite::testing::StringSink(none), 10);  // the fake knows no such backup; the request is what counts
  auto seen = fake.Requests();
  ASSERT_EQ(seen.size(), 1u);
  // Left unescaped, the slash in "a/b" would add a segment and address a different resource.
  EXPECT_EQ(seen[0].path, "/v1/stores/backups/a%2Fb/parts/3");
  EXPECT_EQ(seen[0].query, "request_id=r1&store_id=store-1");
}

// Each refusal is sent as the answer to GetKey and must come back as an APIError with the status
// kept, even when the body is not JSON.
TEST_F(OffsiteCloudClient, RefusalsAreDecoded) {
  struct Case {
    std::string name;
    Reply reply;
    int status;
    std::string code, reason, text;
    int64_t retry_after = 0, generation = 0;
    std::optional<bool> in_cloud;
  };
  // Long enough to push the closing quote and braces past the 4096 bytes that are read. What is
  // left does not parse, so the code "big" is lost and only status 400 remains.
  std::string long_message(5000, 'm');
  // Generation and key_in_cloud may stand in the error itself or in its data. Once data has
  // key_in_cloud, both come from data: the error's generation 3 is then ignored and 0 results. An
  // unusable Retry-After, such as a date or -5, gives 0. An empty text skips the message check.
  const Case cases[] = {
      {"an HTML error page", {500, "<html><body>Bad gateway</body></html>"}, 500, "", "", "offsitebackup: cloud answered 500 "},
      {"Retry-After in seconds", {429, "{}", "Retry-After: 120\r\n"}, 429, "", "", "offsitebackup: cloud answered 429 ", 120},
      {"Retry-After with blanks", {503, "", "Retry-After:  30 \r\n"}, 503, "", "", "", 30},
      {"Retry-After as a date", {503, "", "Retry-After: Wed, 21 Oct 2026 07:28:00 GMT\r\n"}, 503, "", "", "", 0},
      {"Retry-After 0", {503, "", "Retry-After: 0\r\n"}, 503, "", "", "", 0},
      {"Retry-After -5", {503, "", "Retry-After: -5\r\n"}, 503, "", "", "", 0},
      {"error members", FakeCloud::Refusal(409, "key_mismatch", "null", ",\"current_generation\":3,\"key_in_cloud\":true"), 409,
       "key_mismatch", "", "offsitebackup: cloud answered 409 key_mismatch", 0, 3, true},
      {"data's key_in_cloud takes both",
       FakeCloud::Refusal(409, "key_mismatch", R"({"key_in_cloud":false})", ",\"current_generation\":3"), 409, "key_mismatch",
       "", "", 0, 0, false},
      {"data's generation", FakeCloud::Refusal(409, "key_required", R"({"current_generation":4})"), 409, "key_required", "", "",
       0, 4, std::nullopt},
      {"a reason", FakeCloud::Refusal(403, "device_revoked", R"({"reason":"replaced"})"), 403, "device_revoked", "replaced", ""},
      {"JSON cut at 4096 bytes", {400, R"({"error":{"code":"big","message":")" + long_message + "\"}}"}, 400, "", "", ""},
      {"a redirect is not followed", {302, "", "Location: /v1/stores/backups/key\r\n"}, 302, "", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    size_t before = fake.Requests().size();
    fake.Script("GET", "/v1/stores/backups/key", c.reply);
    auto r = cloud.GetKey(ctx);
    ASSERT_FALSE(r);
    // The redirect points back at the same path, so following it would show up as a second
    // request. The same count proves that 429 and 503 are not retried.
    EXPECT_EQ(fake.Requests().size(), before + 1);
    APIError a = Refusal(r.error());
    EXPECT_EQ(a.Status, c.status);
    EXPECT_EQ(a.Code, c.code);
    EXPECT_EQ(a.Reason, c.reason);
    EXPECT_EQ(a.RetryAfter.count(), c.retry_after);
    EXPECT_EQ(a.CurrentGeneration, c.generation);
    // Compares optionals, so an absent key_in_cloud is not the same as false.
    EXPECT_EQ(a.KeyInCloud, c.in_cloud);
    if (!c.text.empty()) {
      EXPECT_EQ(r.error().message(), c.text);
    }
  }
}

TEST_F(OffsiteCloudClient, AnswersThatCannotBeReadFailWithoutHalfResults) {
  // Well-formed JSON of just over 2 MiB, so its size is the only reason to reject it.
  std::string huge = "{\"backup_id\":\"" + std::string(2 << 20, 'a') + "\"}";
  struct Case {
    std::string name;
    Reply reply;
  };
  const Case cases[] = {
      {"2 MiB of JSON", {200, huge}},
      {"an HTML page with 200", {200, "<html></html>"}},
      {"a member of the wrong type", {200, R"({"backup_id":7})"}},
      {"a number past 64 bits", {200, R"({"backup_id":"x","part_max_bytes":99999999999999999999})"}},
      {"a body cut short", {200, R"({"backup_id":"00000000-0000-4000-8000-000000000001"})", "", true}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake.Script("POST", "/v1/stores/backups", c.reply);
    auto r = cloud.Begin(ctx, {});
    ASSERT_FALSE(r);
    // The status was 200, so the cloud refused nothing. The failure must not look like a refusal
    // to callers that branch on APIError. In the last case the JSON itself is complete, so only
    // noticing the short body can make it fail.
    EXPECT_EQ(AsAPIError(r.error()), nullptr);
  }
  fake.Script("POST", "/v1/stores/backups", {200, R"({"backup_id":"x")", "", true});
  auto cut = cloud.Begin(ctx, {});
  ASSERT_FALSE(cut);
  // A broken transfer has to be marked as a network failure, although the JSON received is
  // unfinished as well.
  EXPECT_TRUE(Is(cut.error(), errNetwork)) << cut.error().message();

  // An open request answers 204: every member absent.
  fake.Script("GET", "/v1/stores/backups/restore-requests/", {204, ""});
  // An empty 204 body must not go through the JSON parser, which would turn a request still
  // waiting into an error.
  auto poll = cloud.PollRestore(ctx, "rr-9");
  ASSERT_TRUE(poll);
  EXPECT_FALSE(poll->status || poll->key_released || poll->key_in_cloud || poll->parts);
}

TEST_F(OffsiteCloudClient, NothingIsSentWithoutAConnectionOrOverPlainHTTPOffThisMachine) {
  // One empty field makes the connection incomplete, which is enough to stop both a GET and an
  // upload before anything is sent.
  conn.Token.clear();
  EXPECT_TRUE(Is(cloud.GetKey(ctx).error(), ErrNotConnected));
  EXPECT_TRUE(Is(cloud.PutPart(ctx, "id", 1, "x", "d").error(), ErrNotConnected));
  EXPECT_TRUE(fake.Requests().empty());

  // 192.0.2.1 is a documentation address: were anything sent, the call would hang or fail on the network.
  conn = {"http://192.0.2.1:9", "store-1", "tok-1"};
  // The request carries key material, so plain HTTP to another host has to be refused before a
  // connection is opened.
  auto r = cloud.PutKey(ctx, KeyPut{.generation = 1, .dek_b64 = "secret", .fingerprint = "fp"});
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), enroll::ErrInsecureEndpoint));
  // Not marked as a network failure, so callers can tell a bad endpoint from an outage.
  EXPECT_FALSE(Is(r.error(), errNetwork));
}

TEST_F(OffsiteCloudClient, TheConnectionAndTheStoreIDAreTheEffectiveIdentitysAtEveryRequest) {
  // The shop this till was registered with, not the one configured at first.
  auto fx = dbtest::FreshDB::MustMake();
  enroll::DBSettings settings(fx->db());
  // Stored before enroll::Init runs, and different from the configured "My Store", so the checks
  // below show which of the two wins.
  ASSERT_TRUE(settings.Set(ctx, "marketplace.store_id", "store-learned"));
  config::Config cfg;
  cfg.StoreName = "My Store";
  cfg.Marketplace.EndpointURL = fake.Base();
  cfg.Marketplace.StoreID = "My Store";
  cfg.Marketplace.MerchantToken = "tok-1";
  tasks::Group wg;
  enroll::Init(ctx, cfg, settings, wg);
  fake.SetShop("store-learned", "tok-1");

  // Holds on to cfg rather than a copy of its values, so cfg has to outlive this client.
  HTTPCloud effective(ConnFromConfig(cfg), netaccess::NewClient(testsupport::kHangLimit));
  EXPECT_EQ(StoreIDFromConfig(cfg)(), "store-learned");
  ASSERT_TRUE(effective.GetKey(ctx));
  ASSERT_TRUE(effective.PutKey(ctx, KeyPut{.store_id = "My Store", .generation = 1, .fingerprint = "fp"}));
  auto seen = fake.Requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].query, "store_id=store-learned");
  // A GET carries the store id in its query and the key upload also in its body. Both must be the
  // learned one, even though the caller passed "My Store".
  EXPECT_EQ(nlohmann::json::parse(seen[1].body)["store_id"], "store-learned");

  // A later change of the configuration applies to the next request.
  cfg.Marketplace.MerchantToken.clear();
  // The same client object now refuses, with no rebuild and no new enroll::Init. The learned store
  // id does not make up for the missing token.
  EXPECT_TRUE(Is(effective.GetKey(ctx).error(), ErrNotConnected));
  EXPECT_EQ(fake.Requests().size(), 2u);
  // The learned identity outlives this test's objects, so enroll::Init runs again with an empty
  // database to clear it.
  auto empty = dbtest::FreshDB::MustMake();
  enroll::DBSettings none(empty->db());
  config::Config plain;
  enroll::Init(ctx, plain, none, wg);  // no learned identity left for the other cases
}

}  // namespace
}  // namespace cv::offsite
