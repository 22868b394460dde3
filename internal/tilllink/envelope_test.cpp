#include "internal/tilllink/envelope.h"

#include <gtest/gtest.h>

namespace cv::tilllink {
namespace {

TEST(Envelope, EncodeAndDecode) {
  auto enc = Encode({.v = 7, .id = "m1-1", .type = "ping"});
  ASSERT_TRUE(enc);
  EXPECT_EQ(*enc, R"({"v":1,"id":"m1-1","type":"ping"})");
  enc = Encode({.id = "a", .type = "sync", .reply_to = "b", .payload = R"({"scopes":["stock"]})"});
  ASSERT_TRUE(enc);
  EXPECT_EQ(*enc, R"({"v":1,"id":"a","type":"sync","reply_to":"b","payload":{"scopes":["stock"]}})");

  struct Case {
    std::string in;
    std::string id;             // expected id beside the outcome
    const Error* err;           // nullptr: decodes
    std::string message;        // the error's text when it matters
  } cases[] = {
      {R"({"id":"a","type":"ping"})", "a", &ErrUnsupportedVersion, "fleetlink: unsupported envelope version"},
      {R"({"v":2,"id":"a","type":"ping"})", "a", &ErrUnsupportedVersion, ""},
      {R"({"v":1,"type":"ping"})", "", &ErrMalformedEnvelope, "fleetlink: malformed envelope: id and type are required"},
      {R"({"v":1,"id":"","type":"ping"})", "", &ErrMalformedEnvelope, ""},
      {"not json", "", &ErrMalformedEnvelope, ""},
      {R"({"v":1,"id":"a","type":"ping","extra":1})", "a", nullptr, ""},
  };
  for (const auto& c : cases) {
    Decoded d = Decode(c.in);
    EXPECT_EQ(d.env.id, c.id) << c.in;
    if (!c.err) {
      EXPECT_FALSE(d.err) << c.in;
      continue;
    }
    ASSERT_TRUE(d.err) << c.in;
    EXPECT_TRUE(Is(*d.err, *c.err)) << c.in << ": " << d.err->message();
    if (!c.message.empty()) {
      EXPECT_EQ(d.err->message(), c.message);
    }
  }
}

TEST(Envelope, HelloAndReportAreClippedOnArrival) {
  std::string two_byte = std::string(63, 'x') + "\xc3\xa9";  // the cut falls inside é
  auto h = DecodeHello(R"({"version":")" + std::string(100, 'v') + R"(","platform":")" + two_byte +
                       R"(","cloud_device_id":"a/b","update_policy":null,"tls_pin":"p"})");
  ASSERT_TRUE(h);
  h->clipStrings();
  EXPECT_EQ(h->version, std::string(64, 'v'));
  EXPECT_EQ(h->platform, std::string(63, 'x'));
  EXPECT_EQ(h->cloud_device_id, "");
  EXPECT_FALSE(h->update_policy);
  EXPECT_EQ(h->tls_pin, "p");
  EXPECT_NE(EncodeHello(*h).find(R"("update_policy":null)"), std::string::npos);

  auto r = decodeReport(R"({"name":")" + std::string(300, 'n') + R"(","push_queue_depth":-5,"tls_pinned":true})");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->name, "");
  EXPECT_EQ(r->push_queue_depth, 0);
  EXPECT_TRUE(r->tls_pinned);
  EXPECT_FALSE(decodeReport(""));
  EXPECT_FALSE(decodeReport("[1]"));
}

TEST(Envelope, CheckinMergeScopesAndIDs) {
  CloudCheckinPayload p;
  p.merge({"a", "a", "", "b", "c", "d", "e", "f", "g", "h", "i", "j"}, 3);
  p.merge({}, 2);
  EXPECT_EQ(p.scopes, (std::vector<std::string>{"a", "b", "c", "d", "e", "f", "g", "h"}));
  EXPECT_EQ(p.link_version, 3);
  EXPECT_EQ(EncodeCheckin({}), R"({"scopes":[],"link_version":0})");

  EXPECT_EQ(scopesOf((1u << *scopeBit("stock")) | (1u << *scopeBit("admin"))),
            (std::vector<std::string>{"admin", "stock"}));
  EXPECT_FALSE(scopeBit("nope"));
  EXPECT_EQ(DecodeSyncMask(R"({"scopes":["nope"]})"), 0u);

  EXPECT_EQ(idAt("m0000000a-", 37), "m0000000a-11");
  EXPECT_EQ(idAt("m3fa09c1b-", 36), "m3fa09c1b-10");
  std::string prefix = newIDPrefix('r');
  EXPECT_EQ(prefix.size(), 10u);
  EXPECT_EQ(prefix.front(), 'r');
  EXPECT_EQ(prefix.back(), '-');

  Config c{.PeerTimeout = -std::chrono::seconds(1)};
  EXPECT_EQ(withDefaults(c), DefaultConfig());
  EXPECT_EQ(withDefaults({.ReadLimit = 4097}).ReadLimit, 4097);
  RemoteError busy{.Code = "busy", .Retryable = true};
  EXPECT_EQ(busy.AsError().message(), "fleetlink: peer replied busy (retryable=true)");
}

}  // namespace
}  // namespace cv::tilllink
