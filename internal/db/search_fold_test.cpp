/*
 * Checks the fold on its own through a table of inputs, then through SQL on a real database, where
 * cv_search_fold has to give the same keys and keep numbers and NULL as they are.
 */
#include "internal/db/search_fold.h"

#include <gtest/gtest.h>

#include "internal/dbtest/fresh_db.h"

namespace cv::db {
namespace {

TEST(SearchFold, FoldsCaseAccentsAndSpecialLetters) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"  Hello  ", "hello"},
      {"", ""},
      {" \t\u00a0\u3000", ""},
      {"ÇAĞRI", "çağri"},
      {"çağrı", "çağri"},
      {"İstanbul", "istanbul"},
      {"I\u0307stanbul", "istanbul"},           // decomposed capital dotted I
      {"i\u0307", "i"},                         // small i with a dot above
      {"i\u0307\u0307", "i\u0307"},             // only the first dot goes
      {"DİYARBAKIR", "diyarbakir"},
      {"Straße", "strasse"},
      {"STRASSE", "strasse"},
      {"\u1e9e", "ss"},
      {"\u017fun", "sun"},                      // long s
      {"ΟΔΟΣ", "οδοσ"},
      {"οδος", "οδοσ"},                         // final sigma
      {"\u212a", "k"},                          // Kelvin sign
      {"Cafe\u0301", "caf\u00e9"},              // decomposed e with acute
      {"CAFÉ", "caf\u00e9"},
      {"Москва", "москва"},
      {"東京 タワー", "東京 タワー"},            // no case: kept
      {"عربي", "عربي"},
      {"x\xffy", "x\uFFFDy"},                   // an invalid byte becomes U+FFFD
  };
  for (const auto& c : cases) EXPECT_EQ(SearchFold(c.in), c.want) << c.in;
}

TEST(SearchFold, SQLFunctionMatchesTheProgramsFold) {
  auto fx = dbtest::FreshDB::MustMake();
  DB& d = fx->db();
  Context ctx;
  auto text = d.QueryRow(ctx, "SELECT cv_search_fold(?)", "  İSTANBUL ").Get<std::string>();
  EXPECT_EQ(text.value_or(""), "istanbul");
  // Covers each branch on type: NULL and 42 come back unchanged, while the blob is folded and
  // returned as text.
  auto types = d.QueryRow(ctx, "SELECT typeof(cv_search_fold(NULL)), cv_search_fold(42), typeof(cv_search_fold(42)), "
                               "typeof(cv_search_fold(CAST('AB' AS BLOB))), cv_search_fold(CAST('AB' AS BLOB))");
  std::string null_type, int_type, blob_type, blob;
  int64_t n = 0;
  ASSERT_TRUE(types.Scan(null_type, n, int_type, blob_type, blob));
  EXPECT_EQ(null_type, "null");
  EXPECT_EQ(n, 42);
  EXPECT_EQ(int_type, "integer");
  EXPECT_EQ(blob_type, "text");
  EXPECT_EQ(blob, "ab");

  ASSERT_TRUE(d.Exec(ctx, "CREATE TABLE names (name TEXT)"));
  for (const char* name : {"İstanbul Kebap", "Straße Café", "plain"}) ASSERT_TRUE(d.Exec(ctx, "INSERT INTO names VALUES (?)", name));
  // Folds the name in SQL and the query in the program, so a match needs both to agree. A failed
  // query gives -1, which equals no expected count.
  auto count = [&](std::string_view query) {
    return d.QueryRow(ctx, "SELECT COUNT(*) FROM names WHERE instr(cv_search_fold(name), ?) > 0", SearchFold(query))
        .Get<int64_t>()
        .value_or(-1);
  };
  EXPECT_EQ(count("istanbul"), 1);
  // Both sides become "strasse café", although the query uses capitals, SS and a separate accent.
  EXPECT_EQ(count("STRASSE CAFE\u0301"), 1);
  // One letter off "kebap": the fold does not make matching fuzzy.
  EXPECT_EQ(count("kebab"), 0);
}

}  // namespace
}  // namespace cv::db
