/*
 * Checks evidence parsing and the choice between legs by feeding literal JSON answers to the
 * functions. One table covers which receipt numbers are trimmed or rejected, a list covers answers
 * that hold no evidence, and the last test runs several legs while capturing the log.
 */
#include "internal/fiscal/device_evidence.h"

#include <gtest/gtest.h>

#include "tests/support/log_capture.h"

namespace cv::fiscal {
namespace {

// The number is pasted in unescaped, so a case can hold a JSON escape that the parser, not the
// compiler, decodes.
std::string answerWith(const std::string& receipt_no) {
  return R"({"fiscal_device":{"receipt_no":")" + receipt_no + R"("}})";
}

TEST(DeviceEvidence, ReceiptNumbersThatNameAReceipt) {
  struct Case {
    const char* name;
    std::string receipt_no;  // as JSON string content
    std::optional<std::string> want;
  };
  // The soft hyphen and the bidi marks are invisible because Unicode classes them as format
  // characters; the Arabic digit shows that visible does not mean ASCII.
  const std::vector<Case> cases = {
      {"plain digits", "0042", "0042"},
      {"invisible runes around the digits", "\\u200b 0042\\u00a0", "0042"},
      {"inner spaces stay", "\\ufeffA 12\\u2066", "A 12"},
      {"only spaces", "   ", std::nullopt},
      {"no-break and ideographic spaces", "\\u00a0\\u3000\\u2007", std::nullopt},
      {"zero-width and bidi marks", "\\u200b\\u200e\\u202a\\u2066\\u061c\\u00ad", std::nullopt},
      {"empty", "", std::nullopt},
      {"an Arabic digit", "\\u0663", "\u0663"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = ParseDeviceEvidence(answerWith(c.receipt_no));
    // Stops on a mismatch, so below this line got and want are both set or both empty.
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (got) {
      EXPECT_EQ(got->ReceiptNo, *c.want);
      EXPECT_EQ(got->Kind, "okc");
    }
  }
  // Invalid UTF-8 decodes as the replacement character: visible.
  EXPECT_TRUE(DeviceEvidence{.ReceiptNo = "\xff"}.Valid());
  // These are control characters, not format characters; they count as invisible through the
  // white-space property.
  EXPECT_FALSE(DeviceEvidence{.ReceiptNo = "\t\n\r\u0085"}.Valid());
}

TEST(DeviceEvidence, AnswersWithoutEvidence) {
  // The last two fail on a member's type alone: a numeric receipt_no, and a z_no given as text
  // beside a good receipt number.
  for (const char* answer : {"", "not json", "[]", "{}", R"({"fiscal_device":null})", R"({"fiscal_device":"R-1"})",
                             R"({"fiscal_device":{"receipt_no":17}})",
                             R"({"fiscal_device":{"receipt_no":"R-1","z_no":"7"}})"}) {
    SCOPED_TRACE(answer);
    EXPECT_FALSE(ParseDeviceEvidence(answer));
  }
  auto full = ParseDeviceEvidence(
      R"({"fiscal_device":{"kind":"yn_okc","maker":"Kestrel","serial":"KX-1","receipt_no":"R-1",)"
      R"("receipt_kind":"mali_fis","z_no":12,"issued_at":"2026-03-01T09:15:00+03:00","extra":1}})");
  ASSERT_TRUE(full);
  // The unknown member "extra" is ignored, and "yn_okc" is kept because "okc" only fills an empty
  // kind. The initialiser follows the declaration order of DeviceEvidence.
  EXPECT_EQ(*full, (DeviceEvidence{"yn_okc", "Kestrel", "KX-1", "R-1", "mali_fis", 12, "2026-03-01T09:15:00+03:00"}));
}

TEST(DeviceEvidence, OneReceiptPerSale) {
  std::optional<DeviceEvidence> first, second;
  std::string logged = testsupport::Logged([&] {
    first = pickDeviceEvidence(std::nullopt, "okc", answerWith("R-1"));
    second = pickDeviceEvidence(first, "okc", answerWith("R-2"));
    EXPECT_FALSE(pickDeviceEvidence(std::nullopt, "card", answerWith("R-3")));
    EXPECT_FALSE(pickDeviceEvidence(std::nullopt, "OKC", answerWith("R-4")));
  });
  ASSERT_TRUE(first);
  EXPECT_EQ(second->ReceiptNo, "R-1");
  EXPECT_NE(logged.find("a second payment leg returned receipt R-2 after R-1"), std::string::npos) << logged;
  EXPECT_NE(logged.find(R"(payment method "card" (not "okc") returned a fiscal_device object claiming receipt R-3)"),
            std::string::npos);
  // A leg without evidence hands back what was kept, here compared field by field.
  EXPECT_EQ(pickDeviceEvidence(first, "okc", "{}"), first);
}

}  // namespace
}  // namespace cv::fiscal
