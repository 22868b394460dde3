/*
 * Checks the exact log text of redacted, cut and untouched answers, through a table for
 * SafeAskResultForLog and single calls to WasmResultLogLine and TruncateForLog.
 */
#include "internal/wasmrt/answer_log.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace cv::wasmrt {
namespace {

TEST(AnswerLog, RedactsAsksAndPaymentStepsOnly) {
  const std::string big(600, 'x');
  // The value of a is at depth 0, so the value of i, {"j":1}, is reached at depth 8 and replaced
  // whole, 7 bytes.
  const std::string nested9 = R"({"a":{"b":{"c":{"d":{"e":{"f":{"g":{"h":{"i":{"j":1}}}}}}}}}})";
  struct Case {
    const char* name;
    std::string answer;
    std::string want;
  };
  // Omitted sizes count the JSON quotes: 210 letters give 212 bytes, and sealed:v1:abc gives 15.
  const Case cases[] = {
      {"nothing to redact: exactly as it came", R"({"rate_bp": 700})", R"({"rate_bp": 700})"},
      {"a token-like name in any case", R"({"AuthToken":"abc","ok":true})",
       R"({"AuthToken":"<omitted: 5 bytes>","ok":true})"},
      {"a value over 200 bytes", R"({"blob":")" + std::string(210, 'a') + R"("})",
       R"({"blob":"<omitted: 212 bytes>"})"},
      {"a sealed value under any name", R"({"x":"sealed:v1:abc"})", R"({"x":"<omitted: 15 bytes>"})"},
      {"nested objects and arrays", R"({"a":{"b":[{"secret":"s"},1]}})", R"({"a":{"b":[{"secret":"<omitted: 3 bytes>"},1]}})"},
      {"JSON inside a string", R"({"inner":"{\"secret\":\"s\"}"})",
       R"({"inner":"{\"secret\":\"<omitted: 3 bytes>\"}"})"},
      {"an object at depth 8 is omitted whole", nested9,
       R"({"a":{"b":{"c":{"d":{"e":{"f":{"g":{"h":{"i":"<omitted: 7 bytes>"}}}}}}}}})"},
      {"plain text is only cut", big, std::string(500, 'x') + "...(truncated, 600 bytes total)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(SafeAskResultForLog(c.answer), c.want);
  }
  // The token stays readable here because sale.completed is not one of the redacted types.
  EXPECT_EQ(WasmResultLogLine("p", "sale.completed", R"({"token":"t"})"), R"([wasm:p] result: {"token":"t"})");
  EXPECT_EQ(WasmResultLogLine("p", "fiscal.sign.start", R"({"token":"t"})"),
            R"([wasm:p] result (fiscal.sign.start, 13 bytes): {"token":"<omitted: 3 bytes>"})");
  EXPECT_EQ(WasmResultLogLine("p", "payment.card.refund", R"({"ref":"r1"})"),
            R"([wasm:p] result (payment.card.refund, 12 bytes): {"ref":"<omitted: 4 bytes>"})");
}

TEST(AnswerLog, ACutNeverSplitsACharacter) {
  // The é takes two bytes, so byte 500 is its second one; the cut moves back to 499, and the total
  // is 499 + 2 + 4 = 505.
  std::string text = std::string(499, 'a') + "é" + "tail";  // é starts at byte 499
  std::string out = TruncateForLog(text);
  EXPECT_EQ(out, std::string(499, 'a') + "...(truncated, 505 bytes total)");
  // Each value is 192 bytes with its quotes, below the limit of 200, so nothing is omitted and the
  // 592-byte object meets only the 500-byte cut.
  std::string big_object = R"({"k":")" + std::string(190, 'v') + R"(","l":")" + std::string(190, 'w') +
                           R"(","m":")" + std::string(190, 'z') + R"("})";
  auto logged = SafeAskResultForLog(big_object);
  EXPECT_NE(logged.find("...(truncated, "), std::string::npos);
}

}  // namespace
}  // namespace cv::wasmrt
