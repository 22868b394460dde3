/*
 * Table-driven checks of the join's rules that need neither a database nor a network: how typed
 * addresses, receipt prefixes and the main till's answers are read, and how a join error keeps its
 * kind.
 */
#include "internal/fleet/join.h"

#include <gtest/gtest.h>

namespace cv::fleet {
namespace {

TEST(JoinRules, TypedAddresses) {
  struct Case {
    std::string typed;
    std::optional<std::string> want;
  } cases[] = {
      {"192.168.1.10:8080", "http://192.168.1.10:8080"},
      {" http://192.168.1.10:8080/ ", "http://192.168.1.10:8080"},
      {"https://till.local", "https://till.local"},
      {"192.168.1.10:8080/setup", std::nullopt},
      {"192.168.1.10:8080?x=1", std::nullopt},
      {"192.168.1.10:8080/?", std::nullopt},
      {"192.168.1.10:8080#top", std::nullopt},
      {"http://anna@192.168.1.10:8080", std::nullopt},
      {"ftp://192.168.1.10", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(primaryURLFromAddress(c.typed), c.want) << c.typed;
  // Unlike the typed form above, this check only answers yes or no, so the trailing slash may
  // stay. "mailto:x@y" parses as a URL but has no host.
  EXPECT_TRUE(validPrimaryBaseURL("http://10.0.0.2:8080/"));
  EXPECT_FALSE(validPrimaryBaseURL("mailto:x@y"));
}

// A prefix stays only when its number is above 1 and written plainly. With till number 3, "5-"
// stays, while "1-" and "T1-" become "T3-"; so does "T05-", because a leading zero does not count
// as naming till 5.
TEST(JoinRules, ReceiptPrefixOfTheJoinedTill) {
  struct Case {
    std::string given;
    int64_t till_no;
    std::string want;
  } cases[] = {
      {"T5-", 3, "T5-"}, {"5-", 3, "5-"},   {"1-", 3, "T3-"}, {"T1-", 3, "T3-"},
      {"T05-", 3, "T3-"}, {"AB-", 3, "T3-"}, {"", 3, "T3-"},
  };
  for (const auto& c : cases) EXPECT_EQ(joinedReceiptPrefix(c.given, c.till_no), c.want) << c.given;
}

// Each answer needs both its status and its marker: the refusal header counts only on a 403, the
// replaced error only on a 409. That error must be a JSON string equal to "till_replaced" once
// trimmed; an object carrying the same code does not count.
TEST(JoinRules, AnswersOfTheMainTill) {
  struct Case {
    std::string label;
    int status;
    std::string refused, body;
    std::optional<joinErrKind> kind;
    bool replaced;
  } cases[] = {
      {"tls only", 403, "tls-only", "", joinErrKind::kTLSOnly, false},
      {"a satellite, TLS served", 403, "satellite-tls-only", "", joinErrKind::kSatelliteTLSOnly, false},
      {"a satellite, no TLS", 403, "satellite-no-tls", "", joinErrKind::kMainNoTLS, false},
      {"no header", 403, "", "", std::nullopt, false},
      {"not a 403", 401, "tls-only", "", std::nullopt, false},
      {"replaced", 409, "", R"({"data":null,"error":" till_replaced "})", std::nullopt, true},
      {"replaced as an object", 409, "", R"({"data":null,"error":{"code":"till_replaced"}})", std::nullopt, false},
      {"another string", 409, "", R"({"data":null,"error":"till_replaced_x"})", std::nullopt, false},
      {"the body on a 404", 404, "", R"({"data":null,"error":"till_replaced"})", std::nullopt, false},
  };
  for (const auto& c : cases) {
    netaccess::Response r{.status = c.status, .body = c.body};
    // The header is left out rather than sent empty, so the "no header" row really tests a
    // response without it.
    if (!c.refused.empty()) r.headers.push_back({"X-CV-Plain-Refused", c.refused});
    EXPECT_EQ(plainRefusalKind(r), c.kind) << c.label;
    EXPECT_EQ(answerSaysReplaced(r), c.replaced) << c.label;
  }
}

// Callers may wrap a join error with more context; the kind must still be found through the
// wrapping.
TEST(JoinRules, ErrorsCarryTheirKind) {
  Error e = Wrap(newJoinError(joinErrKind::kUnreachable, "connection refused"), "join");
  EXPECT_TRUE(isJoinErrKind(e, joinErrKind::kUnreachable));
  EXPECT_FALSE(isJoinErrKind(e, joinErrKind::kRefused));
  // This kind's key lies outside the "tills.join_error." group, so the key cannot be built from
  // the kind's name alone.
  EXPECT_EQ(newJoinError(joinErrKind::kHasSales).message(), "tills.discovery.ambient.has_sales_warning");
  EXPECT_EQ(newJoinError(joinErrKind::kNotATill, "http://x").message(), "tills.join_error.not_a_till: http://x");
  EXPECT_EQ(asJoinError(Error("other")), nullptr);
}

}  // namespace
}  // namespace cv::fleet
