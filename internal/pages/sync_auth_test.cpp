/*
 * Sends a long series of requests through syncTill and refuseSync, against a fresh database with
 * two tills. The steps share the database's pin marks, the limiter's failure counts per source and
 * the clock, so each depends on those before it, and a step moved or added can change later
 * results. A second loop then takes the tills table away and checks that a failing store is
 * answered with 503 and not counted.
 */
#include "internal/pages/sync_auth.h"

#include <gtest/gtest.h>

#include "internal/clock/clock.h"
#include "internal/dbtest/fresh_db.h"
#include "internal/lantls/cert.h"
#include "internal/pages/recording_writer_test.h"
#include "platform/http/http.h"
#include "tests/support/files.h"

namespace cv::pages {
namespace {

using namespace std::chrono_literals;

using recordingWriter = testing::RecordingWriter;

// One peer request after another from the same sources, on a pinned clock:
// the bearer forms, pinning, plain HTTP after it, the lock-out and the store.
TEST(SyncTill, OneRequestAfterAnother) {
  auto fx = dbtest::FreshDB::MustMake();
  Context ctx;
  auto& db = fx->db();
  // The store holds only hashes, while the steps send "b1" and "b2" in clear.
  ASSERT_TRUE(db.Exec(ctx, "INSERT INTO tills (id, name, bearer_hash, bearer_issued_at) VALUES "
                           "('t1', 'One', ?, '2026-12-01T00:00:00Z'), ('t2', 'Two', ?, '2026-12-01T00:00:00Z')",
                      hashBearer("b1"), hashBearer("b2")));
  testsupport::TempDir dir("synctill");
  auto cert = lantls::LoadOrCreate(dir.path() + "/tls");
  ASSERT_TRUE(cert);
  // Makes lantls::Serving() true, without which refusePlainSyncWhenClosed would never close plain
  // HTTP.
  auto restore = lantls::SetServing(*cert);
  clock::ScopedPin clock(ParseRFC3339("2026-12-18T10:00:00Z")->time);
  TillsRepo tills;

  struct Step {
    std::string label;
    std::string auth;    // the Authorization header; "-" for none
    std::string source;  // the remote address's host
    bool tls;
    int repeat;               // sent this many times
    std::chrono::milliseconds advance;  // the clock moves on before the step
    std::string want_till;    // "" when refused
    peerRefusal want;
    int want_status;          // the refusal's answer (0 when authenticated)
    std::string retry_after;  // "Retry-After" of the last answer
  } steps[] = {
      {"no header", "-", "192.168.1.20", true, 1, 0ms, "", peerRefusal::kUnauthorized, 401, ""},
      {"exactly \"Bearer \" is empty and not counted", "Bearer ", "192.168.1.20", true, 1, 0ms, "",
       peerRefusal::kUnauthorized, 401, ""},
      {"the prefix in lower case is looked up whole", "bearer b1", "192.168.1.20", true, 1, 0ms, "",
       peerRefusal::kUnauthorized, 401, ""},
      {"no prefix: the whole value is the bearer", "b1", "192.168.1.20", false, 1, 0ms, "t1", peerRefusal::kNone, 0,
       ""},
      {"an unpinned till over plain HTTP", "Bearer b1", "192.168.1.20", false, 1, 0ms, "t1", peerRefusal::kNone, 0,
       ""},
      {"its first TLS request pins it", "Bearer b1", "192.168.1.20", true, 1, 0ms, "t1", peerRefusal::kNone, 0, ""},
      {"then its plain request is refused and counted", "Bearer b1", "192.168.1.20", false, 1, 0ms, "",
       peerRefusal::kUnauthorized, 401, ""},
      // Two failures so far; seventeen more stay below the threshold.
      {"the 19th failure", "Bearer wrong", "192.168.1.20", true, 17, 0ms, "", peerRefusal::kUnauthorized, 401, ""},
      {"a good bearer still passes", "Bearer b2", "192.168.1.20", true, 1, 0ms, "t2", peerRefusal::kNone, 0, ""},
      {"the 20th failure locks the source", "Bearer wrong", "192.168.1.20", true, 1, 0ms, "",
       peerRefusal::kUnauthorized, 401, ""},
      {"the 21st request is refused unread", "Bearer b2", "192.168.1.20", true, 1, 500ms, "", peerRefusal::kLockedOut,
       401, "60"},
      {"another source is not held back", "Bearer b2", "192.168.1.21", true, 1, 0ms, "t2", peerRefusal::kNone, 0, ""},
      {"loopback is never locked out", "Bearer wrong", "127.0.0.1", true, 25, 0ms, "", peerRefusal::kUnauthorized,
       401, ""},
      {"loopback after 25 failures", "Bearer b2", "127.0.0.1", true, 1, 0ms, "t2", peerRefusal::kNone, 0, ""},
      {"just before the lock-out ends", "Bearer b2", "192.168.1.20", true, 1, 59000ms, "", peerRefusal::kLockedOut,
       401, "1"},
      {"60 s after the 20th failure the count starts afresh", "Bearer b2", "192.168.1.20", true, 1, 500ms, "t2",
       peerRefusal::kNone, 0, ""},
      {"one failure after it locks nothing", "Bearer wrong", "192.168.1.20", true, 1, 0ms, "",
       peerRefusal::kUnauthorized, 401, ""},
      {"every till pinned: plain HTTP is closed to all", "Bearer b2", "192.168.1.30", false, 1, 0ms, "",
       peerRefusal::kPlainClosed, 403, ""},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.label);
    clock.Advance(s.advance);
    // The closure needs both tills pinned: t1 became so with its first TLS request, and this call
    // makes sure of t2.
    if (s.label.starts_with("every till pinned")) {
      ASSERT_TRUE(tills.MarkTLSPinned(ctx, db, "t2"));
    }
    for (int i = 0; i < s.repeat; ++i) {
      // Built anew on each pass, because FromParts takes the parts over by move.
      http::Request::Parts parts{.method = "GET", .target = "/api/sync/ping", .remote_addr = s.source + ":5000",
                                 .tls = s.tls};
      parts.header.Set("Host", "till");
      if (s.auth != "-") parts.header.Set("Authorization", s.auth);
      auto r = http::Request::FromParts(std::move(parts), nullptr, nullptr);
      ASSERT_TRUE(r);
      recordingWriter w;
      syncAuth got = syncTill(w, **r, tills, db);
      // Only the last of the repeats is checked; those before it just raise the failure count.
      if (i + 1 < s.repeat) continue;
      EXPECT_EQ(got.refusal, s.want);
      EXPECT_EQ(got.till.ID, s.want_till);
      // Writes nothing for kNone and kPlainClosed, so the status stays 0 for an accepted request,
      // and the 403 of the closure comes from syncTill itself.
      refuseSync(w, got);
      EXPECT_EQ(w.status(), s.want_status) << w.body();
      EXPECT_EQ(std::string(w.header().Get("Retry-After")), s.retry_after);
      if (s.want == peerRefusal::kPlainClosed) {
        EXPECT_EQ(w.header().Get("X-CV-Plain-Refused"), "tls-only");
      }
    }
  }
  // The single failure after the lock-out ran out must not bring it back.
  EXPECT_EQ(bearerFailures().retryAfter("192.168.1.20"), 0ns);

  // A failing store answers 503 and is no bearer failure.
  ASSERT_TRUE(db.Exec(ctx, "ALTER TABLE tills RENAME TO tills_away"));
  // 25 passes go beyond the 20 failures that lock a source, so a store failure counted by mistake
  // would show as kLockedOut on the 21st. The requests use TLS, so the closure check does not
  // query the missing table first.
  for (int i = 0; i < 25; ++i) {
    http::Request::Parts parts{.method = "GET", .target = "/api/sync/ping", .remote_addr = "192.168.1.40:5000",
                               .tls = true};
    parts.header.Set("Host", "till");
    parts.header.Set("Authorization", "Bearer b2");
    auto r = http::Request::FromParts(std::move(parts), nullptr, nullptr);
    ASSERT_TRUE(r);
    recordingWriter w;
    syncAuth got = syncTill(w, **r, tills, db);
    ASSERT_EQ(got.refusal, peerRefusal::kStoreFailed);
    refuseSync(w, got);
    EXPECT_EQ(w.status(), 503);
    EXPECT_EQ(w.header().Get("Retry-After"), "5");
  }
  // No step above used this source, so its count comes from this loop alone.
  EXPECT_EQ(bearerFailures().retryAfter("192.168.1.40"), 0ns);
  restore();
}

}  // namespace
}  // namespace cv::pages
