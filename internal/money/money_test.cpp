/*
 * Checks Money as a 64-bit count of minor units: formatting, rounding, saturating arithmetic, JSON
 * and storage in SQLite. Formatting, rounding and scanning use tables of inputs and wanted
 * results, so a failed row does not hide the ones after it. The database tests share a fixture
 * that opens a file database before each test and deletes it afterwards.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <sqlite3.h>

#include <filesystem>
#include <limits>

#include <nlohmann/json.hpp>

#include "internal/money/money.h"

namespace cv::money {
namespace {

Money M(int64_t v) { return Money::FromMinor(v); }

// The smallest int64_t is included because its magnitude does not fit the type, so simply negating
// it before printing would overflow. The row -5 checks that the sign survives when the whole part
// is 0.
TEST(Money, FormatIsTwoDecimalsWithoutGrouping) {
  struct {
    int64_t minor;
    const char* want;
  } cases[] = {{0, "0.00"},         {5, "0.05"},       {-1205, "-12.05"}, {100000, "1000.00"}, {7, "0.07"},
               {-5, "-0.05"},       {std::numeric_limits<int64_t>::min(), "-92233720368547758.08"}};
  for (const auto& c : cases) {
    EXPECT_EQ(M(c.minor).Format(), c.want) << c.minor;
    EXPECT_EQ(fmt::format("{}", M(c.minor)), c.want);
  }
}

// 199 x 0.5 is 99.5 and becomes 100, -50 x 0.01 is -0.5 and becomes -1, and 49 x 0.01 is 0.49 and
// drops to 0. A product beyond the range stops at the largest int64_t, and a NaN quantity gives 0.
TEST(Money, MulQtyRoundsHalvesAwayFromZero) {
  struct {
    int64_t minor;
    double qty;
    int64_t want;
  } cases[] = {{199, 0.5, 100}, {-199, 0.5, -100}, {333, 1.5, 500}, {100, 0, 0},     {199, -0.5, -100},
               {49, 0.01, 0},   {-50, 0.01, -1},   {1000, 1.25, 1250}, {1, 1e300, std::numeric_limits<int64_t>::max()},
               {1, std::nan(""), 0}};
  for (const auto& c : cases) EXPECT_EQ(M(c.minor).MulQty(c.qty).Minor(), c.want) << c.minor << " x " << c.qty;
}

// Halves move away from zero whichever operand carries the sign: 25 x 1 / 10 is 2.5 and gives 3,
// and a negative amount, numerator or denominator turns that into -3. A zero denominator yields 0.
TEST(Money, MulDivRoundsToNearestMinorUnit) {
  struct {
    int64_t minor, num, den, want;
  } cases[] = {
      {25, 1, 10, 3},          {24, 1, 10, 2},   {1999, 2000, 10000, 400}, {1225, 1, 2, 613},
      {1200, 10000, 12000, 1000},  // net part of a price including 20 % tax
      {-25, 1, 10, -3},        {25, -1, 10, -3}, {25, 1, -10, -3},         {-25, -1, -10, -3},
      {-24, 1, 10, -2},        {123, 0, 0, 0},   {-123, -7, 0, 0},
      // The intermediate product is far beyond 64 bits.
      {std::numeric_limits<int64_t>::max(), 10000, 10000, std::numeric_limits<int64_t>::max()},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(M(c.minor).MulDiv(c.num, c.den).Minor(), c.want) << c.minor << " * " << c.num << " / " << c.den;
  }
}

TEST(Money, ArithmeticAndSigns) {
  EXPECT_EQ(M(250).Scale(3), M(750));
  EXPECT_EQ(M(250).Scale(-1), M(-250));
  EXPECT_EQ(M(250).Add(M(-300)), M(-50));
  EXPECT_EQ(M(250).Sub(M(300)), M(-50));
  EXPECT_EQ(M(250).Neg(), M(-250));
  EXPECT_FALSE(M(0).IsPositive());
  EXPECT_FALSE(M(0).IsNegative());
  EXPECT_TRUE(M(0).IsZero());
  EXPECT_TRUE(M(1).IsPositive());
  EXPECT_TRUE(M(-1).IsNegative());
  // Overflow saturates instead of flipping the sign.
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  EXPECT_EQ(M(kMax).Add(M(1)).Minor(), kMax);
  // The smallest value has no positive counterpart in 64 bits, so its negation lands on the
  // maximum.
  EXPECT_EQ(M(std::numeric_limits<int64_t>::min()).Neg().Minor(), kMax);
  EXPECT_EQ(M(kMax / 2).Scale(3).Minor(), kMax);
}

TEST(Money, Json) {
  nlohmann::json j = M(-1205);
  // The JSON form is the bare count of minor units, -1205 rather than -12.05, which is why
  // fractions and quoted numbers are rejected below.
  EXPECT_EQ(j.dump(), "-1205");
  EXPECT_EQ(nlohmann::json::parse("12345").get<Money>(), M(12345));
  EXPECT_THROW(nlohmann::json::parse("12.5").get<Money>(), nlohmann::json::type_error);
  EXPECT_THROW(nlohmann::json::parse("\"12\"").get<Money>(), nlohmann::json::type_error);
  EXPECT_THROW(nlohmann::json::parse("18446744073709551615").get<Money>(), nlohmann::json::out_of_range);
}

// Amounts go through a real database file: written through Value, read back
// through Scan from columns of every storage class.
class MoneyDB : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes running side by side out of each other's directory.
    dir_ = std::filesystem::temp_directory_path() / ("cv-money-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
    ASSERT_EQ(sqlite3_open((dir_ / "t.db").c_str(), &db_), SQLITE_OK);
    // The amount column has no declared type, so SQLite converts nothing on insert and text, blob,
    // real and integer values keep their storage class.
    ASSERT_EQ(sqlite3_exec(db_, "CREATE TABLE t (id INTEGER PRIMARY KEY, amount)", nullptr, nullptr, nullptr),
              SQLITE_OK);
  }
  void TearDown() override {
    sqlite3_close(db_);
    std::filesystem::remove_all(dir_);
  }

  // Stores a literal SQL value and scans it into a Money that holds 99 first.
  std::pair<Money, Status> ScanLiteral(const std::string& literal) {
    // The literal goes into the SQL as written, so its own quotes or CAST choose the storage
    // class. The DELETE lets every call reuse id 1.
    std::string sql = "DELETE FROM t; INSERT INTO t (id, amount) VALUES (1, " + literal + ")";
    EXPECT_EQ(sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << literal;
    sqlite3_stmt* st = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(db_, "SELECT amount FROM t WHERE id = 1", -1, &st, nullptr), SQLITE_OK);
    EXPECT_EQ(sqlite3_step(st), SQLITE_ROW);
    Money m = M(99);
    // The value belongs to the statement, so Scan has to run before sqlite3_finalize.
    Status s = m.Scan(sqlite3_column_value(st, 0));
    sqlite3_finalize(st);
    return {m, s};
  }

  std::filesystem::path dir_;
  sqlite3* db_ = nullptr;
};

// NULL counts as success and reads as 0. A failed scan must leave the 99 set by ScanLiteral, which
// proves that the target is not touched on error.
TEST_F(MoneyDB, ScanTable) {
  struct {
    const char* literal;
    bool ok;
    int64_t want;  // the amount afterwards (99 = unchanged)
    const char* err;
  } cases[] = {
      {"NULL", true, 0, nullptr},
      {"12345", true, 12345, nullptr},
      {"'12345'", true, 12345, nullptr},
      {"'-7'", true, -7, nullptr},
      {"'+7'", true, 7, nullptr},
      {"CAST('250' AS BLOB)", true, 250, nullptr},
      {"'12.50'", false, 99, "money: scan \"12.50\": parse integer \"12.50\": invalid syntax"},
      {"' 12'", false, 99, "money: scan \" 12\": parse integer \" 12\": invalid syntax"},
      {"''", false, 99, "money: scan \"\": parse integer \"\": invalid syntax"},
      {"'99999999999999999999'", false, 99,
       "money: scan \"99999999999999999999\": parse integer \"99999999999999999999\": value out of range"},
      {"12.5", false, 99, "money: cannot scan float64 into Money"},
  };
  for (const auto& c : cases) {
    auto [m, s] = ScanLiteral(c.literal);
    EXPECT_EQ(s.has_value(), c.ok) << c.literal;
    EXPECT_EQ(m.Minor(), c.want) << c.literal;
    if (!c.ok && !s) {
      EXPECT_EQ(s.error().message(), c.err);
    }
  }
}

TEST_F(MoneyDB, ValueRoundTripsThroughAnIntegerColumn) {
  sqlite3_stmt* ins = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(db_, "INSERT INTO t (id, amount) VALUES (2, ?)", -1, &ins, nullptr), SQLITE_OK);
  sqlite3_bind_int64(ins, 1, M(-1205).Value());
  ASSERT_EQ(sqlite3_step(ins), SQLITE_DONE);
  sqlite3_finalize(ins);
  sqlite3_stmt* sel = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(db_, "SELECT amount, typeof(amount) FROM t WHERE id = 2", -1, &sel, nullptr),
            SQLITE_OK);
  ASSERT_EQ(sqlite3_step(sel), SQLITE_ROW);
  EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(sel, 1)), "integer");
  Money m;
  ASSERT_TRUE(m.Scan(sqlite3_column_value(sel, 0)));
  EXPECT_EQ(m, M(-1205));
  sqlite3_finalize(sel);
}

}  // namespace
}  // namespace cv::money
