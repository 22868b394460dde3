/*
 * Checks the sink's answers to single submissions, the order of the stored rows, the run limits
 * and the binding of a sink to a context. The submission tests build JSON bodies, pass them
 * straight to Submit and compare the returned number with Len, Rows and Refused. The context test
 * goes through ImportRowSinkScope and ImportRowSinkFrom instead and submits nothing.
 */
#include "internal/plugins/import_row_sink.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

namespace cv::plugins {
namespace {

// Builds a submission with n copies of row; rows("items", 2) has the list [{},{}]. Neither
// argument is escaped, so row must already be valid JSON.
std::string rows(std::string_view entity, size_t n, std::string_view row = "{}") {
  std::string body = fmt::format(R"({{"entity":"{}","rows":[)", entity);
  for (size_t i = 0; i < n; ++i) {
    if (i) body += ',';
    body += row;
  }
  return body + "]}";
}

// A sink holds a mutex and can be neither copied nor moved; returning the temporary directly
// builds it in the caller's variable.
ImportRowSink itemsSink() { return ImportRowSink("acme", {"items"}, false); }

TEST(ImportRowSinkTest, WhatOneSubmissionAnswers) {
  struct Case {
    const char* name;
    std::string body;
    int32_t want;
  } cases[] = {
      {"two rows", rows("items", 2, R"({"name":"Tea"})"), 2},
      {"no rows", rows("items", 0), 0},
      {"an empty body", "", -4},
      {"not JSON", "{items", -4},
      {"trailing data", rows("items", 1) + " x", -4},
      {"an array", "[1]", -4},
      {"no entity", R"({"rows":[]})", -4},
      {"an empty entity", R"({"entity":"","rows":[]})", -4},
      {"rows not a list", R"({"entity":"items","rows":{}})", -4},
      {"an entity the run does not take", rows("stock", 1), -2},
      {"500 rows in one call", rows("items", 500), 500},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto sink = itemsSink();
    EXPECT_EQ(sink.Submit(c.body), c.want);
    // Neither -4 nor -2 counts as passing a limit, so the run could go on after each of these
    // cases.
    EXPECT_FALSE(sink.Refused());
    EXPECT_EQ(sink.Len(), static_cast<size_t>(std::max(c.want, 0)));
  }
}

TEST(ImportRowSinkTest, RowsKeepTheirOrderAndOtherEntitiesNeverArrive) {
  auto sink = itemsSink();
  EXPECT_EQ(sink.Submit(rows("items", 1, R"({"name":"A"})")), 1);
  EXPECT_EQ(sink.Submit(rows("stock", 1, R"({"name":"S"})")), -2);
  EXPECT_EQ(sink.Submit(rows("items", 2, R"({"name":"B"})")), 2);
  EXPECT_EQ(sink.Rows("items"), (std::vector<std::string>{R"({"name":"A"})", R"({"name":"B"})", R"({"name":"B"})"}));
  EXPECT_TRUE(sink.Rows("stock").empty());
  EXPECT_FALSE(sink.Refused());
}

TEST(ImportRowSinkTest, PassingALimitStopsTheRestOfTheRun) {
  // Only the byte limit shrinks; the row limits keep their defaults. In the summed case below the
  // first body is 90 bytes and the second 30, so each fits alone but 120 together do not.
  const ImportRowLimits small{.bytes_per_run = 100};
  struct Case {
    const char* name;
    ImportRowLimits limits;
    std::function<void(ImportRowSink&)> fill;  // takes the sink to the edge
    std::string last;                          // the submission that passes
    std::string why;
  } cases[] = {
      {"501 rows in one call", {}, [](ImportRowSink&) {}, rows("items", 501), " (500 rows per call)"},
      {"the 20001st row", {},
       [](ImportRowSink& s) {
         // 40 calls of 500 rows fill the run to exactly 20000, which is still accepted; the single
         // row after that is refused.
         for (int i = 0; i < 40; ++i) ASSERT_EQ(s.Submit(rows("items", 500)), 500);
       },
       rows("items", 1), " (20000 rows per run)"},
      {"one body over the run's bytes", {}, [](ImportRowSink&) {}, std::string(kImportBytesPerRun + 1, ' '),
       " (33554432 bytes per run)"},
      {"bytes summed over the run", small,
       [](ImportRowSink& s) { ASSERT_EQ(s.Submit(R"({"entity":"items","rows":[")" + std::string(60, 'x') + R"("]})"), 1); },
       rows("items", 1), " (100 bytes per run)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ImportRowSink sink("acme", {"items"}, false, c.limits);
    c.fill(sink);
    size_t before = sink.Len();
    // The body made of spaces is not JSON either, yet it gets -5 and not -4, because size is
    // checked before parsing.
    EXPECT_EQ(sink.Submit(c.last), -5);
    ASSERT_TRUE(sink.Refused());
    EXPECT_EQ(sink.Refused()->message(), "import plugin submitted more rows than an import run allows" + c.why);
    // Refused for good, even a submission that would fit.
    EXPECT_EQ(sink.Submit(R"({"entity":"items","rows":[]})"), -5);
    EXPECT_EQ(sink.Len(), before);
  }
  // Exactly at the byte limit still fits.
  std::string exact = R"({"entity":"items","rows":[")";
  // The opening is 27 bytes and the closing 3, so 70 filler characters bring the body to 100.
  exact += std::string(100 - exact.size() - 3, 'x') + R"("]})";
  ASSERT_EQ(exact.size(), 100u);
  ImportRowSink sink("acme", {"items"}, false, small);
  EXPECT_EQ(sink.Submit(exact), 1);
  EXPECT_FALSE(sink.Refused());
}

TEST(ImportRowSinkTest, TheSinkBelongsToExactlyTheBoundContext) {
  auto [parent, cancel] = WithCancel(Context::Background());
  auto sink = std::make_shared<ImportRowSink>("acme", std::set<std::string, std::less<>>{"items"}, true);
  // Declared outside the block so that a copy of the context outlives the scope and can be checked
  // after it ends.
  Context bound_copy;
  {
    ImportRowSinkScope scope(parent, sink);
    bound_copy = scope.context();
    EXPECT_EQ(ImportRowSinkFrom(scope.context()), sink);
    EXPECT_EQ(ImportRowSinkFrom(bound_copy), sink);  // copies share the context
    EXPECT_EQ(ImportRowSinkFrom(parent), nullptr);
    EXPECT_EQ(ImportRowSinkFrom(Context::Background()), nullptr);
    // Another run's scope over the same parent has its own sink.
    auto other = std::make_shared<ImportRowSink>("acme", std::set<std::string, std::less<>>{"items"}, false);
    ImportRowSinkScope second(parent, other);
    EXPECT_EQ(ImportRowSinkFrom(second.context()), other);
    EXPECT_EQ(ImportRowSinkFrom(scope.context()), sink);
  }
  // The run is over: its context is cancelled and carries no sink.
  EXPECT_TRUE(bound_copy.Done());
  // A cancelled token can still be looked up, so null here shows that the scope took its binding
  // out of the list.
  EXPECT_EQ(ImportRowSinkFrom(bound_copy), nullptr);
  // Cancelling the child does not reach up to the parent, which other runs may still be using.
  EXPECT_FALSE(parent.Done());
  cancel();
}

}  // namespace
}  // namespace cv::plugins
