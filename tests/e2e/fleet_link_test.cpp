// Two real tills on loopback after a join: the additional till links to its
// main till and shows there as linked; the main till changes its network
// key and the additional till takes the new one over through the handover;
// a bearer issued 31 days ago is rotated, its predecessor refused at the
// rotation route; a revoked till is dropped with 4003 and refused with 401.
#include <gtest/gtest.h>

#include <fstream>
#include <regex>

#include <nlohmann/json.hpp>

#include "internal/base/read_file.h"
#include "internal/fleet/tills_repo.h"
#include "tests/e2e/support/fleet_till.h"
#include "tests/support/files.h"

namespace cv::e2e {
namespace {

using namespace std::chrono_literals;

std::string setting(const Till& t, std::string_view key) {
  return t.Value("SELECT value FROM settings WHERE key = '" + std::string(key) + "'");
}

TEST(FleetLink, AJoinedTillLinksTakesTheNewKeyAndRotatesItsBearer) {
  testsupport::TempDir tmp("cv-e2e-link");
  Till main(tmp.path() + "/main"), extra(tmp.path() + "/extra");
  main.Start();
  main.SetUp("Corner Shop", "Front counter", "2468");
  ASSERT_NO_FATAL_FAILURE(joinByCode(main, extra, "Bar"));
  const std::string till_id = setting(extra, "sync.till_id");
  const std::string roster_row = "data-till-id=\"" + till_id + "\" data-link=\"up\"";
  Reply roster;
  ASSERT_TRUE(testsupport::Eventually([&] {
    roster = main.Do("GET", "/ui/tills/roster");
    return roster.body.find(roster_row) != std::string::npos;
  })) << roster.body << extra.Output();
  ASSERT_EQ(extra.Do("POST", "/api/auth/login", Encode({{"pin", "2468"}})).status, 303);
  Reply chip = extra.Do("GET", "/ui/main-till-status");
  EXPECT_NE(chip.body.find("data-link-state=\"linked\""), std::string::npos) << chip.body;

  // The network key: announced, held by the additional till, confirmed, and
  // switched to at the main till's next start.
  const std::string old_pin = setting(extra, "sync.primary_cert_pin");
  Reply rotated = main.Do("POST", "/api/tills/rotate-tls-key");
  ASSERT_EQ(rotated.status, 200) << rotated.body;
  auto data = nlohmann::json::parse(rotated.body)["data"];
  const std::string next_pin = data["next_pin"];
  EXPECT_EQ(data["linked_tills_told"], 1);
  EXPECT_NE(next_pin, old_pin);
  ASSERT_TRUE(testsupport::Eventually([&] { return setting(extra, "sync.primary_cert_next_pin") == next_pin; }))
      << extra.Output();
  nlohmann::json state;
  ASSERT_TRUE(testsupport::Eventually([&] {
    state = nlohmann::json::parse(ReadFile(main.Dir() + "/tls/rotation.json").value_or("{}"), nullptr, false);
    return state.is_object() && state.value("ready", false);
  })) << state.dump() << main.Output();
  EXPECT_EQ(state["confirmed"], nlohmann::json::array({till_id}));

  // The bearer was issued 31 days ago: the main till's next answer asks for a new one.
  const std::string bearer = ReadFile(extra.Dir() + "/secrets/sync-bearer").value_or("");
  ASSERT_EQ(bearer.size(), 64u);
  main.Stop();
  ASSERT_TRUE(main.Exec("UPDATE tills SET bearer_issued_at = strftime('%Y-%m-%dT%H:%M:%SZ', 'now', '-31 days') "
                        "WHERE id = '" + till_id + "'"));
  main.Start();
  ASSERT_EQ(main.Do("POST", "/api/auth/login", Encode({{"pin", "2468"}})).status, 303);
  // Taking the key up is two writes (the pin, then the held next pin cleared),
  // so the case waits for both rather than reading the second after the first.
  std::string pin_now, held_next;
  ASSERT_TRUE(testsupport::Eventually([&] {
    pin_now = setting(extra, "sync.primary_cert_pin");
    held_next = setting(extra, "sync.primary_cert_next_pin");
    return pin_now == next_pin && held_next.empty();
  })) << "the additional till adopts the key the main till now serves and holds no next one: pin " << pin_now
      << ", next " << held_next << "\n" << extra.Output();
  std::string fresh;
  ASSERT_TRUE(testsupport::Eventually([&] {
    fresh = ReadFile(extra.Dir() + "/secrets/sync-bearer").value_or("");
    return fresh.size() == 64 && fresh != bearer;
  })) << extra.Output();
  EXPECT_EQ(ReadFile(extra.Dir() + "/secrets/sync-bearer-prev").value_or(""), bearer);
  ASSERT_TRUE(testsupport::Eventually([&] {
    return main.Value("SELECT bearer_hash FROM tills WHERE id = '" + till_id + "'") == fleet::BearerHash(fresh);
  }));
  ASSERT_TRUE(testsupport::Eventually([&] {
    return main.Do("GET", "/api/sync/ping", "", {"Authorization: Bearer " + fresh}, true).status == 200;
  }));
  Reply stale = main.Do("POST", "/api/sync/bearer/rotate", "", {"Authorization: Bearer " + bearer}, true);
  EXPECT_EQ(stale.status, 409) << stale.body;
  EXPECT_NE(stale.body.find("this bearer was already replaced"), std::string::npos);
  EXPECT_EQ(extra.Output().find(fresh), std::string::npos) << "a bearer is never logged";
  EXPECT_EQ(main.Output().find(fresh), std::string::npos);

  // Revoked: the link is dropped as revoked, and the bearer ends with it.
  ASSERT_TRUE(testsupport::Eventually([&] {
    return main.Do("GET", "/ui/tills/roster").body.find(roster_row) != std::string::npos;
  }));
  Reply revoked = main.Do("POST", "/api/sync/tills/" + till_id + "/revoke");
  EXPECT_EQ(revoked.status, 204) << revoked.body;
  EXPECT_EQ(main.Do("GET", "/api/sync/ping", "", {"Authorization: Bearer " + fresh}, true).status, 401);
  ASSERT_TRUE(testsupport::Eventually([&] {
    return extra.Output().find("the main till no longer accepts this till's pairing") != std::string::npos;
  })) << extra.Output();
  chip = extra.Do("GET", "/ui/main-till-status");
  EXPECT_NE(chip.body.find("data-link-state=\"rejoin\""), std::string::npos) << chip.body;
}

}  // namespace
}  // namespace cv::e2e
