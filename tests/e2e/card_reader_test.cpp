// The real program with a scripted phone: the phone asks to pair as a card
// reader (refused over plain HTTP, taken over TLS), a manager approves it, the
// phone's poll gets its credential once, it links and reports its state, its
// credential opens nothing of a till's, it rotates its bearer, and removing it
// on the Tills page cuts its link at once. A frame over the read limit ends
// the link.
#include <gtest/gtest.h>

#include <regex>

#include <nlohmann/json.hpp>

#include "internal/base/hex.h"
#include "internal/cardreaders/reader_plugin_test.h"
#include "internal/fleet/verification.h"
#include "internal/tilllink/envelope.h"
#include "internal/tilllink/ws.h"
#include "tests/e2e/support/fleet_till.h"
#include "tests/support/files.h"

namespace cv::e2e {
namespace {

// Plays the phone and the manager against one till. The steps build on each other: the request id
// leads to the credential, the credential opens the link, and the link must still be open when the
// reader is removed.
TEST(CardReader, APhonePairsLinksAndIsCutOff) {
  testsupport::TempDir tmp("cv-e2e-reader");
  Till main(tmp.path() + "/main");
  main.Start();
  main.SetUp("Corner Shop", "Front counter", "2468");
  // The pairing setting and the plugin rows are written while the till is stopped, so the next
  // start finds them in place.
  main.Stop();
  ASSERT_TRUE(main.Exec("INSERT INTO settings (key, value) VALUES ('card_readers.phone_pairing', 'on')"));
  for (std::string_view sql : cardreaders::testing::kReaderPluginRows) ASSERT_TRUE(main.Exec(sql)) << sql;
  main.Start();
  ASSERT_EQ(main.Do("POST", "/api/auth/login", Encode({{"pin", "2468"}})).status, 303);

  // The phone sends only the SHA-256 of this secret when it asks to pair. Later it shows the
  // secret itself in a header, which proves that the poll comes from the device that asked.
  const std::string secret(64, 'a');
  const std::string ask = nlohmann::json{{"device_name", "Counter phone"},
                                         {"commitment", SHA256Hex(secret)},
                                         {"role", "card_reader"}}
                              .dump();
  const std::vector<std::string> json = {"Content-Type: application/json"};
  // The same request is sent twice. The last argument of Do, left out here and true in the second
  // call, selects TLS.
  Reply plain = main.Do("POST", "/api/sync/pair-request", ask, json);
  EXPECT_EQ(plain.status, 400);
  EXPECT_NE(plain.body.find("tls_required"), std::string::npos) << plain.body;
  Reply asked = main.Do("POST", "/api/sync/pair-request", ask, json, true);
  ASSERT_EQ(asked.status, 200) << asked.body << main.Output();
  const std::string id = nlohmann::json::parse(asked.body)["data"]["id"];
  const std::vector<std::string> with_secret = {"X-CV-Pair-Request-Secret: " + secret};
  EXPECT_EQ(main.Do("GET", "/api/sync/pair-requests/" + id, "", with_secret, true).status, 404) << "not approved yet";
  Reply approved = main.Do("POST", "/api/sync/pair-requests/" + id + "/approve",
                           Encode({{"manager_pin", "2468"}, {"role", "card_reader"}}));
  ASSERT_EQ(approved.status, 200) << approved.body << main.Output();

  // The poll above was only a moment ago, so the till may answer 429, and the request is repeated
  // until it gets another status. The reply is kept outside the lambda because the credential is
  // handed out once: asking again would lose it.
  Reply paired;
  ASSERT_TRUE(testsupport::Eventually([&] {
    paired = main.Do("GET", "/api/sync/pair-requests/" + id, "", with_secret, true);
    return paired.status != 429;
  }));
  ASSERT_EQ(paired.status, 200) << paired.body;
  auto cred = nlohmann::json::parse(paired.body)["data"];
  const std::string reader = cred["reader_id"], bearer = cred["bearer"], pin = cred["pin"];
  EXPECT_EQ(main.Value("SELECT kind || '|' || source FROM card_readers WHERE id = '" + reader + "'"), "phone|paired");
  // The database holds the hash of the bearer, so the value the phone received is hashed before it
  // is compared.
  EXPECT_EQ(main.Value("SELECT bearer_hash FROM card_reader_credentials WHERE reader_id = '" + reader + "'"),
            SHA256Hex(bearer));
  Reply again;
  ASSERT_TRUE(testsupport::Eventually([&] {
    again = main.Do("GET", "/api/sync/pair-requests/" + id, "", with_secret, true);
    return again.status != 429;
  }));
  EXPECT_EQ(again.status, 404) << "the credential is handed out once";

  const std::vector<std::string> as_reader = {"Authorization: Bearer " + bearer};
  EXPECT_EQ(main.Do("GET", "/api/sync/snapshot", "", as_reader, true).status, 401) << "no shop data for a reader";

  // Opens a new link on each call. The pin is the one that came with the credential, not the
  // manager PIN 2468.
  auto link = [&] {
    return tilllink::dialPinned(Context(), "wss://" + main.Addr() + "/api/sync/link", pin,
                                {{"Authorization", "Bearer " + bearer}}, 1 << 16);
  };
  {
    // A frame over the link's read limit ends the link; nothing of it is read.
    auto big = link();
    ASSERT_TRUE(big) << big.error().message() << main.Output();
    // Takes the frame the till sends first on a new link, so that the loop below waits for what
    // follows the oversized frame.
    ASSERT_TRUE((*big)->Read(Context()));
    // The till may close before the whole frame is written.
    (void)(*big)->Write(Context(), R"({"v":1,"id":"p-0","type":"reader.status","payload":{"state":"busy","reason":")" +
                                       std::string(300000, 'x') + R"("}})");
    // The loop ends when a read fails, either because the till closed the link or because the time
    // ran out. An empty Err tells the first from the second, and it is read before cancel ends the
    // context.
    auto [within, cancel] = WithTimeout(Context(), testsupport::kHangLimit);
    while ((*big)->Read(within)) {
    }
    EXPECT_FALSE(within.Err()) << "the till closed the link";
    cancel();
  }
  // The same bearer opens a second link, so the oversized frame cost the phone its connection but
  // not its pairing.
  auto conn = link();
  ASSERT_TRUE(conn) << conn.error().message() << main.Output();
  auto hello = (*conn)->Read(Context());
  ASSERT_TRUE(hello) << hello.error().message();
  auto env = tilllink::Decode(*hello).env;
  EXPECT_EQ(env.type, "hello");
  // A hello without a payload is read as an empty object, so it fails the comparison with ""
  // instead of throwing in the parser.
  EXPECT_EQ(nlohmann::json::parse(env.payload.value_or("{}")).value("reader_id", ""), reader);
  ASSERT_TRUE((*conn)->Write(Context(), R"({"v":1,"id":"p-1","type":"reader.status","payload":{"state":"ready"}})"));
  Reply list;
  // The test reads no reply to the status frame, so it asks for the page again until the new state
  // shows.
  ASSERT_TRUE(testsupport::Eventually([&] {
    list = main.Do("GET", "/ui/tills/readers");
    return list.body.find(">Ready<") != std::string::npos;
  })) << list.body;

  // The open link is left alone here. It later ends with the revoked code, which shows that
  // changing the bearer does not cut it.
  Reply rotated = main.Do("POST", "/api/sync/bearer/rotate", "", as_reader, true);
  ASSERT_EQ(rotated.status, 200) << rotated.body;
  EXPECT_NE(nlohmann::json::parse(rotated.body)["data"]["bearer"], bearer);

  Reply revoked = main.Do("POST", "/ui/tills/readers/" + reader + "/revoke", Encode({{"manager_pin", "2468"}}));
  ASSERT_EQ(revoked.status, 200) << revoked.body;
  // Frames the till sent before the cut may still be waiting and are skipped. The first read that
  // fails carries the close code.
  for (;;) {
    auto frame = (*conn)->Read(Context());
    if (frame) continue;
    EXPECT_EQ(tilllink::remoteCloseCode(frame.error()), tilllink::close::kRevoked) << frame.error().message();
    break;
  }
  EXPECT_EQ(main.Do("POST", "/api/sync/bearer/rotate", "", as_reader, true).status, 401);
}

}  // namespace
}  // namespace cv::e2e
