/*
 * Pins the link's text format down to exact bytes and holds two fast paths, quickAccept and
 * quickEnvelope, to the slower JSON routes. The fast paths are checked twice: a table states which
 * inputs they must take and which they must leave, then mutated copies of a valid text look for
 * disagreement. mangled supplies those copies from a generator with a fixed seed, so a failing run
 * repeats. The remaining tests cover how received records are clipped or bounded, how check-ins
 * merge, and how masks, ids and config defaults come out.
 */
#include "internal/tilllink/envelope.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <random>

#include "internal/tilllink/quickjson.h"

namespace cv::tilllink {
namespace {

TEST(Envelope, EncodeAndDecode) {
  // The 7 must not reach the wire: the sender's v is ignored rather than rejected.
  auto enc = Encode({.v = 7, .id = "m1-1", .type = "ping"});
  ASSERT_TRUE(enc);
  EXPECT_EQ(*enc, R"({"v":1,"id":"m1-1","type":"ping"})");
  enc = Encode({.id = "a", .type = "sync", .reply_to = "b", .payload = R"({"scopes":["stock"]})"});
  ASSERT_TRUE(enc);
  EXPECT_EQ(*enc, R"({"v":1,"id":"a","type":"sync","reply_to":"b","payload":{"scopes":["stock"]}})");
  // Ids and types that need escaping are written as the JSON library writes them.
  enc = Encode({.id = "a\"\\\x01\x7f\xc3\xa9", .type = "t\xff"});
  ASSERT_TRUE(enc);
  EXPECT_EQ(*enc, "{\"v\":1,\"id\":\"a\\\"\\\\\\u0001\x7f\xc3\xa9\",\"type\":\"t\xef\xbf\xbd\"}");
  // 1e400 fits the JSON grammar but overflows a double, and that alone makes the payload fail.
  EXPECT_FALSE(Encode({.id = "a", .type = "t", .payload = R"({"a":1e400})"}));
  EXPECT_FALSE(newMessage("a", "t", "", "[1,]"));

  // The id is checked on failures too. A frame of version 2 still yields "a", which the receiver
  // needs for its answer, while a frame without an id yields an empty one.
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
    // Is matches the kind of error, since the text may carry detail after the sentinel's own
    // words; the exact text is compared only for rows that give one.
    EXPECT_TRUE(Is(*d.err, *c.err)) << c.in << ": " << d.err->message();
    if (!c.message.empty()) {
      EXPECT_EQ(d.err->message(), c.message);
    }
  }
}

// A valid text with one to three bytes inserted, removed or replaced.
std::string mangled(const std::string& seed, std::string_view alphabet, std::mt19937& rng) {
  std::string t = seed;
  for (int edits = 1 + static_cast<int>(rng() % 3); edits > 0; --edits) {
    // The position may equal the size, which lets an insertion append. Erase and replace do
    // nothing there, so a result can equal its seed, and callers must not assume that the text is
    // broken. The + 1 also keeps the modulus above zero if the text ever becomes empty.
    size_t at = rng() % (t.size() + 1);
    char ch = alphabet[rng() % alphabet.size()];
    switch (rng() % 3) {
      case 0:
        t.insert(t.begin() + static_cast<std::ptrdiff_t>(at), ch);
        break;
      case 1:
        if (at < t.size()) t.erase(at, 1);
        break;
      default:
        if (at < t.size()) t[at] = ch;
        break;
    }
  }
  return t;
}

// The quick look may only call valid what the full parser accepts; it is
// held to calling the ordinary shapes valid too, or links would pay for the
// parser again without anyone noticing.
TEST(Envelope, QuickLookAcceptsOnlyWhatTheParserAccepts) {
  // False means "not vouched for", not "invalid": 200 nested brackets are well-formed JSON and
  // still expected to be false. The last row passes its length of 5 because the NUL inside would
  // otherwise end the string.
  struct Case {
    std::string text;
    bool quick;  // the quick look vouches for it
  } cases[] = {
      {R"({"a":[1,-2,0,3.5,-0.25e+3,1E2,true,false,null,{}],"b":"x\"\\\/\b\f\n\r\t\u00e9\uD83D\uDE00"})", true},
      {" \t\r\n[ ] ", true},
      {"\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80 \xf4\x8f\xbf\xbf \x7f\"", true},
      {"123456789012345678901234567890", true},  // the parser reads it as a double
      {"\"" + std::string(1000, 'x') + "\"", true},
      {"", false},
      {"{", false},
      {"[1,]", false},
      {R"({"a":1,})", false},
      {R"({"a" 1})", false},
      {R"({1:1})", false},
      {"01", false},
      {"-", false},
      {"1.", false},
      {".5", false},
      {"1e", false},
      {"+1", false},
      {"1e400", false},  // an overflowing double is an error to the parser
      {"-1e400", false},
      {"tru", false},
      {"nul", false},
      {"[1] [2]", false},
      {"\"\x01\"", false},  // a raw control character
      {R"("\x")", false},   // an unknown escape
      {R"("\u12")", false},
      {R"("\uDE00")", false},  // a low surrogate alone
      {R"("\uD83D")", false},  // a high one alone
      {R"("\uD83Dx")", false},
      {R"("\uD83D\u0041")", false},
      {"\"\xc0\xaf\"", false},          // overlong
      {"\"\xed\xa0\x80\"", false},      // an encoded surrogate
      {"\"\xf4\x90\x80\x80\"", false},  // past U+10FFFF
      {"\"\xe2\x82\"", false},          // cut short
      {"\"\x80\"", false},
      {"\xef\xbb\xbf{}", false},  // a byte order mark: the parser's to judge
      {std::string(200, '[') + std::string(200, ']'), false},  // deeper than the quick look goes
      {"\"abc", false},
      {std::string("\"a\0b\"", 5), false},
  };
  for (const auto& c : cases) {
    // Equality guards both directions, so a quick look that became too strict fails here as well
    // as one that became too lax.
    EXPECT_EQ(quickAccept(c.text), c.quick) << c.text;
    if (quickAccept(c.text)) {
      EXPECT_TRUE(nlohmann::json::accept(c.text)) << c.text;
    }
  }
  std::mt19937 rng(7);
  const std::string seed = R"({"k":[1,-20,3.5e2,"a\u00e9\n",{"x":null,"y":true}],"s":")" "\xc3\xa9\xf0\x9f\x98\x80" R"("})";
  // Besides punctuation, digits and escape letters, the alphabet has UTF-8 continuation bytes and
  // lead bytes. ED, F0 and F4 are the leads that restrict their second byte, so edits can hit the
  // surrogate, overlong and upper range limits.
  const std::string alphabet = "{}[],:\"\\/ -+.eE0123456789abfnrtuD\x01\x7f\x80\xbf\xc3\xed\xf0\xf4";
  for (int i = 0; i < 20000; ++i) {
    std::string t = mangled(seed, alphabet, rng);
    // Only accepted texts are tested, as a refusal merely hands the text to the parser.
    if (quickAccept(t)) {
      ASSERT_TRUE(nlohmann::json::accept(t)) << t;
    }
  }
}

// Whatever frame the quick decode takes must come out as the tree's decode
// gives it; what it leaves, the tree decodes.
TEST(Envelope, QuickDecodeMatchesTheTree) {
  // Runs one frame through both routes and compares outcome, error text and every envelope field.
  // It uses EXPECT, so one bad frame reports all its differences.
  auto same = [](std::string_view frame) {
    Decoded quick = Decode(frame), tree = decodeTree(frame);
    EXPECT_EQ(quick.err.has_value(), tree.err.has_value()) << frame;
    // A frame that fails on one side only was reported just above; this guard keeps the empty
    // optional from being read.
    if (quick.err && tree.err) {
      EXPECT_EQ(quick.err->message(), tree.err->message()) << frame;
    }
    EXPECT_EQ(quick.env.v, tree.env.v) << frame;
    EXPECT_EQ(quick.env.id, tree.env.id) << frame;
    EXPECT_EQ(quick.env.type, tree.env.type) << frame;
    EXPECT_EQ(quick.env.reply_to, tree.env.reply_to) << frame;
    EXPECT_EQ(quick.env.payload, tree.env.payload) << frame;
  };
  // The row with v 4294967297 holds 2^32 + 1, which leaves 1 when narrowed to a 32-bit int.
  // Repeated payload members are taken quickly, but a repeated v is not.
  struct Case {
    std::string frame;
    bool quick;  // read without the tree
  } cases[] = {
      {R"({"v":1,"id":"r1-2","type":"echo","payload":")" + std::string(1022, 'x') + R"("})", true},
      {R"({"v":1,"id":"m1-3","type":"echo","reply_to":"r1-2","payload":{"a":[1,-2,{"b":null}],"c":"\u001f\"\\\n"}})", true},
      {R"( { "v" : 1 , "id" : "a" , "type" : "ping" } )", true},  // space around the envelope's own members
      {R"({"v":1,"id":"a","type":"t","payload":null})", true},
      {R"({"v":1,"id":"a","type":"t","payload":"x","payload":null})", true},
      {R"({"v":1,"id":"a","type":"t","payload":null,"payload":[2]})", true},
      {R"({"v":1,"id":"a","type":"t","payload":{ "a" : 1 },"payload":{"b":2}})", true},  // the last one counts
      {R"({"v":1,"id":"a","id":"b","type":"t"})", true},
      {R"({"v":1,"id":"a","type":"t","reply_to":7})", true},
      {R"({"v":1,"id":"a","type":"t","reply_to":"x","reply_to":{}})", true},
      {R"({"\u0076":1,"i\u0064":"a\u00e9\ud83d\ude00\/","type":"t"})", true},
      {R"({"v":4294967297,"id":"a","type":"t"})", true},  // read as an int, as the tree does
      {R"({"v":1,"id":"a","type":"t","x":{"deep":[[[1.5e3]]]}})", true},
      {R"({"v":1,"id":"a","type":"t","payload":{"a":1,"a":2}})", false},  // the tree keeps one
      {R"({"v":1,"id":"a","type":"t","payload":{ "a":1}})", false},
      {R"({"v":1,"id":"a","type":"t","payload":[1, 2]})", false},
      {R"({"v":1,"id":"a","type":"t","payload":"\/"})", false},
      {R"({"v":1,"id":"a","type":"t","payload":"\u0041"})", false},
      {R"({"v":1,"id":"a","type":"t","payload":"\u001F"})", false},
      {R"({"v":1,"id":"a","type":"t","payload":"\ud83d\ude00"})", false},
      {R"({"v":1,"id":"a","type":"t","payload":1.0})", false},
      {R"({"v":1,"id":"a","type":"t","payload":-0})", false},
      {R"({"v":1,"id":"a","type":"t","payload":12345678901234567890123})", false},
      {R"({"v":1,"id":"a","type":"t","v":2})", false},
      {R"({"v":1.0,"id":"a","type":"t"})", false},
      {R"({"v":"1","id":"a","type":"t"})", false},
      {R"({"id":"a","type":"t"})", false},
      {R"({"v":1,"type":"t"})", false},
      {R"({"v":1,"id":"","type":"t"})", false},
      {R"({})", false},
      {R"([1])", false},
      {R"({"v":1,"id":"a","type":"t"} x)", false},
      {R"({"v":1,"id":"a","type":"t",})", false},
      {"not json", false},
  };
  for (const auto& c : cases) {
    Envelope env;
    // This checks only which route takes the frame; the decoded values are compared by the next
    // call, for rows of both kinds.
    EXPECT_EQ(quickEnvelope(c.frame, env), c.quick) << c.frame;
    same(c.frame);
  }
  std::mt19937 rng(11);
  const std::string seed =
      R"({"v":1,"id":"m1-3","type":"echo","reply_to":"r1-2","payload":{"a":[1,-2.5,"\u00e9\n"],"b":{"c":null,"d":true}}})";
  const std::string alphabet = "{}[],:\"\\/ -.e0129abnuv\x01\xc3\xa9";
  // The EXPECTs in same do not stop the loop, so HasFailure does. It also sees failures from the
  // table above, in which case no mutated frame is tried.
  for (int i = 0; i < 20000 && !::testing::Test::HasFailure(); ++i) same(mangled(seed, alphabet, rng));
}

TEST(Envelope, HelloAndReportAreClippedOnArrival) {
  // 63 + 2 makes 65 bytes. A cut at 64 keeps only the first byte of é, which is then dropped as
  // well, leaving 63.
  std::string two_byte = std::string(63, 'x') + "\xc3\xa9";  // the cut falls inside é
  auto h = DecodeHello(R"({"version":")" + std::string(100, 'v') + R"(","platform":")" + two_byte +
                       R"(","cloud_device_id":"a/b","update_policy":null,"tls_pin":"p"})");
  ASSERT_TRUE(h);
  h->clipStrings();
  EXPECT_EQ(h->version, std::string(64, 'v'));
  EXPECT_EQ(h->platform, std::string(63, 'x'));
  // An id with a slash is emptied, not shortened, unlike the overlong version and platform.
  EXPECT_EQ(h->cloud_device_id, "");
  EXPECT_FALSE(h->update_policy);
  EXPECT_EQ(h->tls_pin, "p");
  // An unset update_policy is written as null, whereas an envelope leaves out an absent payload.
  EXPECT_NE(EncodeHello(*h).find(R"("update_policy":null)"), std::string::npos);

  auto r = decodeReport(R"({"name":")" + std::string(300, 'n') + R"(","push_queue_depth":-5,"tls_pinned":true})");
  ASSERT_TRUE(r);
  // The 300-byte name is dropped whole instead of being cut to 64, and the negative depth is
  // raised to 0. Neither makes the report fail.
  EXPECT_EQ(r->name, "");
  EXPECT_EQ(r->push_queue_depth, 0);
  EXPECT_TRUE(r->tls_pinned);
  EXPECT_FALSE(decodeReport(""));
  // Valid JSON is not enough; the payload must be an object.
  EXPECT_FALSE(decodeReport("[1]"));
}

TEST(Envelope, CheckinMergeScopesAndIDs) {
  CloudCheckinPayload p;
  // Of the twelve entries, the second "a" and the empty one are skipped, leaving ten names, and
  // only the first eight are kept.
  p.merge({"a", "a", "", "b", "c", "d", "e", "f", "g", "h", "i", "j"}, 3);
  // An older version must not lower the stored one: 3 stays after merging 2.
  p.merge({}, 2);
  EXPECT_EQ(p.scopes, (std::vector<std::string>{"a", "b", "c", "d", "e", "f", "g", "h"}));
  EXPECT_EQ(p.link_version, 3);
  EXPECT_EQ(EncodeCheckin({}), R"({"scopes":[],"link_version":0})");

  // stock is bit 2 and admin bit 0, so the mask is 5. The names come back in table order, not in
  // the order they were set.
  EXPECT_EQ(scopesOf((1u << *scopeBit("stock")) | (1u << *scopeBit("admin"))),
            (std::vector<std::string>{"admin", "stock"}));
  EXPECT_FALSE(scopeBit("nope"));
  // Unknown names give a mask of 0, which differs from the empty optional of a payload that does
  // not decode.
  EXPECT_EQ(DecodeSyncMask(R"({"scopes":["nope"]})"), 0u);

  // 37 is 1 * 36 + 1, hence "11"; 36 is "10".
  EXPECT_EQ(idAt("m0000000a-", 37), "m0000000a-11");
  EXPECT_EQ(idAt("m3fa09c1b-", 36), "m3fa09c1b-10");
  std::string prefix = newIDPrefix('r');
  EXPECT_EQ(prefix.size(), 10u);
  EXPECT_EQ(prefix.front(), 'r');
  EXPECT_EQ(prefix.back(), '-');

  // The negative timeout and the zeros in all other fields count as unset, so the result equals
  // the defaults.
  Config c{.PeerTimeout = -std::chrono::seconds(1)};
  EXPECT_EQ(withDefaults(c), DefaultConfig());
  EXPECT_EQ(withDefaults({.ReadLimit = 4097}).ReadLimit, 4097);
  RemoteError busy{.Code = "busy", .Retryable = true};
  EXPECT_EQ(busy.AsError().message(), "fleetlink: peer replied busy (retryable=true)");
}

}  // namespace
}  // namespace cv::tilllink
