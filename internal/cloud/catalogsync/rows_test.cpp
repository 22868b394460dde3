// The checks and order of a feed page, the cloud id rule and the row field
// reader: pure functions, as tables.
#include <gtest/gtest.h>

#include "internal/cloud/catalogsync/catalogsync_fixture_test.h"

namespace cv::catalogpull {
namespace {

// Builds one item row per listed version, in the order given. The rows share the same id and empty
// data, so the version alone decides how a page made of them is judged.
std::vector<Row> versions(std::initializer_list<int64_t> vs) {
  std::vector<Row> rows;
  for (int64_t v : vs) rows.push_back(R("item", U(1), v, json::object()));
  return rows;
}

TEST(PageChecks, MalformedPagesAreRefusedWithTheirText) {
  std::vector<Row> big(600, R("item", U(1), 42, json::object()));
  // Both pages hold 600 rows against the limit of 500 passed below. The first passes because its
  // rows all carry version 42; changing just the last row to 43 makes the page span two versions,
  // and it is refused.
  std::vector<Row> across = big;
  across.back().Version = 43;
  struct Case {
    const char* name;
    std::vector<Row> rows;
    int64_t next, high, since;
    std::string want;  // empty: passes
  } cases[] = {
      {"next behind since", {}, 4, 9, 5, "catalogpull: malformed page: since 5, next 4, high_water 9"},
      {"high water behind next", {}, 9, 8, 5, "catalogpull: malformed page: since 5, next 9, high_water 8"},
      {"one version over the limit", big, 42, 50, 0, ""},
      {"over the limit across versions", across, 43, 50, 0,
       "catalogpull: malformed page: 600 rows over the limit 500 across versions 42..43"},
      {"a row at since", versions({5}), 6, 9, 5, "catalogpull: malformed page: row version 5 outside (5, 6] or out of order"},
      {"a row at next", versions({6}), 6, 9, 5, ""},
      {"a row above next", versions({7}), 6, 9, 5,
       "catalogpull: malformed page: row version 7 outside (5, 6] or out of order"},
      {"versions going back", versions({6, 6, 5}), 7, 9, 4,
       "catalogpull: malformed page: row version 5 outside (4, 7] or out of order"},
  };
  for (const auto& c : cases) {
    // The accepted range excludes since and includes next: with since 5 and next 6, version 6
    // passes while 5 and 7 do not. In the 6, 6, 5 case since is 4, so the last row lies inside (4,
    // 7] and is refused for its order alone.
    Status st = validatePage(c.rows, c.next, c.high, c.since, 500);
    if (c.want.empty()) {
      EXPECT_TRUE(st) << c.name << ": " << st.error();
    } else {
      // Stops the test here when a bad page passes, since the next line reads an error that would
      // not exist.
      ASSERT_FALSE(st) << c.name;
      EXPECT_EQ(st.error().message(), c.want) << c.name;
    }
  }
  // No rows, the cursor still at 5 and a high water of 9: asking again from 5 would repeat the
  // same request, so this has to be an error and not an end of the feed.
  Status stuck = checkProgress({}, 5, 9, 5);
  ASSERT_FALSE(stuck);
  EXPECT_EQ(stuck.error().message(), "catalogpull: the feed did not advance past 5 (high_water 9)");
  EXPECT_TRUE(checkProgress({}, 9, 9, 9)) << "an empty page at the high water is caught up";
  EXPECT_TRUE(checkProgress({}, 7, 9, 5)) << "an empty page that moves the cursor is progress";
}

// Renders a row as its kind, a "-" for a deletion and the last 12 characters of its 36-character
// id, as in "option_set-:000000000006". An id shorter than 24 characters would make substr throw.
std::vector<std::string> order(const std::vector<Row>& rows) {
  std::vector<std::string> out;
  for (const Row& r : rows) out.push_back(r.Kind + (r.Deleted ? "-" : "") + ":" + r.CloudID.substr(24));
  return out;
}

TEST(PageOrder, RowsComeInDependencyOrderWithinTheirVersionGroup) {
  // A parent of 0 means a root category: its data then has no parent_cloud_id at all.
  auto cat = [](int id, int parent, int64_t v = 1) {
    return R("category", U(id), v, parent ? json{{"parent_cloud_id", U(parent)}} : json::object());
  };
  // A barcode, an item, a category and a tax code of one version: tax code first.
  auto rows = dependencyOrder({R("item_barcode", U(1), 1, json::object()), R("item", U(2), 1, json::object()),
                               cat(3, 0), R("tax_code", U(4), 1, json::object()), R("layout", U(5), 1, json::object()),
                               R("option_set", U(6), 1, json::object(), true), R("option_set", U(7), 1, json::object()),
                               R("item_barcode", U(8), 2, json::object()), R("tax_code", U(9), 2, json::object())});
  // All seven rows of version 1 precede the two of version 2, so tax code 9 stays behind layout 5
  // although tax codes lead their own group. A live option set comes before the items, a deleted
  // one after them.
  EXPECT_EQ(order(rows), (std::vector<std::string>{"tax_code:000000000004", "option_set:000000000007",
                                                  "category:000000000003", "item:000000000002",
                                                  "option_set-:000000000006", "item_barcode:000000000001",
                                                  "layout:000000000005", "tax_code:000000000009",
                                                  "item_barcode:000000000008"}))
      << "rows never leave their version group";

  EXPECT_EQ(order(parentsFirst({cat(3, 2), cat(2, 1), cat(1, 0)})),
            (std::vector<std::string>{"category:000000000001", "category:000000000002", "category:000000000003"}));
  // 5 and 6 name each other as parent, and 7 names 9, which is not in the list.
  EXPECT_EQ(order(parentsFirst({cat(5, 6), cat(6, 5), cat(7, 9)})),
            (std::vector<std::string>{"category:000000000007", "category:000000000005", "category:000000000006"}))
      << "a parent outside the group is ready at once; a cycle comes last in feed order";
}

TEST(CloudIDs, OnlyHyphenatedUUIDsOtherThanNilAreIDs) {
  // want holds the canonical id or the error text. Upper-case hex is accepted and lowered. The
  // path-like input has the 36 characters of a UUID, so length alone must not be enough to pass.
  struct Case {
    std::string in, want;
  } cases[] = {
      {"0A1B2C3D-0000-4000-8000-00000000000F", "0a1b2c3d-0000-4000-8000-00000000000f"},
      {"abc", "cloud_id \"abc\" is not a UUID"},
      {"", "cloud_id \"invalid\" is not a UUID"},
      {"00000000-0000-0000-0000-000000000000", "cloud_id \"00000000-0000-0000-0000-000000000000\" is not a UUID"},
      {"{0a1b2c3d-0000-4000-8000-00000000000f}", "cloud_id \"{0a1b2c3d-0000-4000-8000-00000000000f}\" is not a UUID"},
      {"0a1b2c3d000040008000000000000000", "cloud_id \"0a1b2c3d000040008000000000000000\" is not a UUID"},
      {"../../etc/passwd-aaaa-bbbb-cccc-dddd", "cloud_id \"../../etc/passwd-aaaa-bbbb-cccc-dddd\" is not a UUID"},
  };
  for (const auto& c : cases) {
    auto id = canonicalID(c.in);
    EXPECT_EQ(id ? *id : id.error().message(), c.want) << c.in;
  }
  // Ids quoted in messages are cut to 64 characters, and a byte that is not valid UTF-8 is
  // replaced as a whole by "invalid".
  EXPECT_EQ(shownID(std::string(70, 'x')), std::string(64, 'x'));
  EXPECT_EQ(shownID("\xff"), "invalid");
  EXPECT_FALSE(canonicalUUID("00000000-0000-0000-0000-000000000000"));
}

TEST(RowFields, EachAccessorReadsAbsentNullWrongTypeAndValue) {
  // big is one above the largest signed 32-bit value and is refused; min is exactly the smallest
  // and is read.
  auto f = decodeFields(R"({"s":"x","e":"","n":null,"i":7,"big":2147483648,"min":-2147483648,"frac":1.5,"b":true})");
  ASSERT_TRUE(f) << f.error();
  // Turns the results of differently typed accessors into one comparable string. Strings get
  // quotes so that an empty value differs from "leave", which stands for an accessor that returned
  // no value.
  auto text = [](auto r) -> std::string {
    if (!r) return "error: " + r.error().message();
    if constexpr (std::is_same_v<std::decay_t<decltype(*r)>, std::optional<std::string>>) {
      return *r ? "\"" + **r + "\"" : "leave";
    } else if constexpr (std::is_same_v<std::decay_t<decltype(*r)>, std::optional<bool>>) {
      return *r ? (**r ? "true" : "false") : "leave";
    } else {
      return *r ? std::to_string(**r) : "leave";
    }
  };
  // The string readers differ on null and empty: requiredStr refuses null but passes an empty
  // string, clearableStr reads null as empty, and keepIfBlankStr answers "leave" for both.
  struct Case {
    std::string got, want;
  } cases[] = {
      {text(f->requiredStr("missing")), "leave"},
      {text(f->requiredStr("n")), "error: n must not be null"},
      {text(f->requiredStr("i")), "error: i must be a string"},
      {text(f->requiredStr("e")), "\"\""},
      {text(f->clearableStr("n")), "\"\""},
      {text(f->clearableStr("b")), "error: b must be a string"},
      {text(f->keepIfBlankStr("n")), "leave"},
      {text(f->keepIfBlankStr("e")), "leave"},
      {text(f->keepIfBlankStr("s")), "\"x\""},
      {text(f->boolPtr("n")), "error: n must be true or false"},
      {text(f->boolPtr("b")), "true"},
      {text(f->intField("i")), "7"},
      {text(f->intField("min")), "-2147483648"},
      {text(f->intField("big")), "error: big is out of range"},
      {text(f->intField("frac")), "error: frac must be a whole number"},
      {text(f->intField("n")), "error: n must not be null"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
  // Here null is no error: the field reports itself as present and null, and the decision is left
  // to the caller.
  auto n = f->int64("n");
  ASSERT_TRUE(n);
  EXPECT_TRUE(n->present && n->null);

  // Blank text has its own message; broken JSON such as "{" shares the one for valid JSON that is
  // not an object.
  for (auto [data, want] : {std::pair{"", "the row has no data"}, {"  ", "the row has no data"},
                            {"null", "the row's data is not an object"}, {"[]", "the row's data is not an object"},
                            {"5", "the row's data is not an object"}, {"{", "the row's data is not an object"}}) {
    auto bad = decodeFields(data);
    ASSERT_FALSE(bad) << data;
    EXPECT_EQ(bad.error().message(), want) << data;
  }
}

}  // namespace
}  // namespace cv::catalogpull
