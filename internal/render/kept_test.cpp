// The table of kept renders on its own: what it serves, what it refuses to
// keep, how keys tell data apart, and its bounds.
#include "internal/render/kept.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace cv::render {
namespace {

// A record value for the tests: a key refuses it in AppendValue, and Keep refuses it as a call's
// result in IsPlain.
struct Button {
  std::string name;
};
void TemplateFields(tmpl::Fields<Button>& f) { f("Name", &Button::name); }

// The key of a one-value table. Only v's address goes in, but Key writes the value's bytes out
// before it returns, so v may be a temporary.
std::optional<std::string> KeyOf(const tmpl::Value& v, std::string_view name = "v", std::string_view path = "p.html",
                                 std::string_view locale = "en") {
  KeptRenders::Named named[] = {{name, &v}};
  return KeptRenders::Key(path, locale, named);
}

// The result is stated, not got by calling f, so a test can log an answer that f does not give.
tmpl::CallLog LogOf(tmpl::Func f, tmpl::Value result, std::vector<tmpl::Value> args = {}) {
  tmpl::CallLog log;
  log.calls.push_back({std::move(f), std::move(args), std::move(result)});
  return log;
}

TEST(KeptRenders, ServesWhileTheStampAndEveryCallStayTheSame) {
  // With 3 here counted("kg") gives "3kg", the result logged below; any other number makes the
  // entry stale.
  std::atomic<int64_t> count{3};
  tmpl::Func counted([&count](std::string_view unit) { return std::to_string(count.load()) + std::string(unit); });
  const KeptStamp stamp{1, 2, 3, {}};
  KeptRenders kept;
  kept.Keep("k", stamp, "<p>3 kg</p>", LogOf(counted, tmpl::Value("3kg"), {tmpl::Value("kg")}));
  auto got = kept.Find("k", stamp);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, "<p>3 kg</p>");
  EXPECT_EQ(kept.Find("other", stamp), nullptr);

  // Each round moves one part of the stamp. The Find drops the entry, so it is kept anew every
  // time.
  for (KeptStamp moved : {KeptStamp{2, 2, 3, {}}, KeptStamp{1, 3, 3, {}}, KeptStamp{1, 2, 4, {}}}) {
    kept.Keep("k", stamp, "<p>3 kg</p>", LogOf(counted, tmpl::Value("3kg"), {tmpl::Value("kg")}));
    EXPECT_EQ(kept.Find("k", moved), nullptr) << moved.templates << moved.texts << moved.display;
    EXPECT_EQ(kept.size(), 0u) << "a stale entry goes";
  }

  kept.Keep("k", stamp, "<p>3 kg</p>", LogOf(counted, tmpl::Value("3kg"), {tmpl::Value("kg")}));
  count = 4;
  EXPECT_EQ(kept.Find("k", stamp), nullptr) << "the function answers otherwise now";
  EXPECT_EQ(kept.size(), 0u);
  // The function answers as logged again, so an entry that had only been refused above would be
  // served here.
  count = 3;
  EXPECT_EQ(kept.Find("k", stamp), nullptr) << "gone, not only hidden";

  tmpl::Func failing = tmpl::Func::FromNative([](std::span<const tmpl::Value>) -> Result<tmpl::Value> {
    return std::unexpected(Error("gone"));
  });
  kept.Keep("k", stamp, "x", LogOf(failing, tmpl::Value("x")));
  EXPECT_EQ(kept.Find("k", stamp), nullptr) << "a call that fails now";
}

// A call that gave result, as a function that gives it again.
tmpl::CallLog Gave(tmpl::Value result) {
  // The lambda takes its own copy of result before the next line moves the parameter into the log.
  tmpl::Func f = tmpl::Func::FromNative([result](std::span<const tmpl::Value>) -> Result<tmpl::Value> { return result; });
  return LogOf(std::move(f), std::move(result));
}

// A render that asked for an asset's version: the call is not made again
// while the versions' stamp stays, and is made again as soon as it moves,
// the entry going when the version moved with it.
TEST(KeptRenders, AssetVersionCallsStandOnTheVersionsStamp) {
  std::atomic<int64_t> version{100};
  std::atomic<int> asked{0};
  tmpl::Func assetv([&](std::string_view) {
    ++asked;
    return version.load();
  });
  std::atomic<int64_t> setting{1};
  tmpl::Func other([&] { return setting.load(); });
  // Logs what the two functions would give now, reading the atomics directly so that asked counts
  // only the calls the table makes.
  auto log = [&] {
    tmpl::CallLog l;
    l.calls.push_back({assetv, {tmpl::Value("public/app.css")}, tmpl::Value(version.load())});
    l.calls.push_back({other, {}, tmpl::Value(setting.load())});
    return l;
  };
  const KeptStamp at{1, 2, 3, {.changes = 7, .data_dir = 1, .second = 50}};
  auto moved = [&](auto change) {
    KeptStamp s = at;
    change(s.assets);
    return s;
  };
  KeptRenders kept;
  // Keep sorts the logged calls with SameAs: assetv's goes to the stamped calls, other's to those
  // made again for every answer.
  auto keep = [&] { kept.Keep("k", at, "<link href=\"/public/app.css?v=100\">", log(), std::span(&assetv, 1)); };

  keep();
  // The first answer comes from the table and the next two from the thread's memo; both ways make
  // other's call again and leave assetv alone.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(kept.Find("k", at));
  EXPECT_EQ(asked, 0) << "the stamp stands for the version";
  setting = 2;
  EXPECT_FALSE(kept.Find("k", at)) << "a call the stamp does not cover is still made again";
  setting = 1;

  struct Case {
    const char* what;
    KeptStamp now;
  } cases[] = {
      {"the second", moved([](AssetVersionsStamp& a) { ++a.second; })},
      {"a version read afresh", moved([](AssetVersionsStamp& a) { ++a.changes; })},
      {"the data folder", moved([](AssetVersionsStamp& a) { ++a.data_dir; })},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    keep();
    asked = 0;
    ASSERT_TRUE(kept.Find("k", c.now)) << "the version answers as it did";
    EXPECT_EQ(asked, 1);
    // Answered from the memo, which holds the renewed entry with c.now as its stamp.
    EXPECT_TRUE(kept.Find("k", c.now));
    EXPECT_EQ(asked, 1) << "made again once: the entry stands for the new stamp";

    // Puts back an entry stamped at. The renewed one already stands for c.now and would be served
    // without asking assetv, hiding the change of version.
    keep();
    version = 101;
    EXPECT_FALSE(kept.Find("k", c.now)) << "the asset's version moved: the page is drawn again";
    EXPECT_EQ(kept.size(), 0u);
    // The next case logs the version as it stands, and its first Find expects 100 still.
    version = 100;
  }
  keep();
  EXPECT_FALSE(kept.Find("k", KeptStamp{1, 2, 4, at.assets})) << "the other parts still drop the entry";
}

// Each thread remembers the entry it served last; a table that kept another
// since, or was cleared, or is another table, is asked again.
TEST(KeptRenders, WhatAThreadServedLastGivesWayToTheTable) {
  // Both tables use the same key and stamp and have counted one Keep each, so only the table's id
  // tells the thread's memo of one from the other.
  KeptRenders one, two;
  one.Keep("k", {}, "one", {});
  two.Keep("k", {}, "two", {});
  EXPECT_EQ(*one.Find("k", {}), "one");
  EXPECT_EQ(*two.Find("k", {}), "two");
  EXPECT_EQ(*one.Find("k", {}), "one");
  // Raises the table's count from 1 to 2, which puts the memo of "one" out of use; Clear does the
  // same below.
  one.Keep("k", {}, "again", {});
  EXPECT_EQ(*one.Find("k", {}), "again");
  one.Clear();
  EXPECT_FALSE(one.Find("k", {}));
  std::string other;
  // A new thread starts with an empty memo and must go to the table. The join comes before other
  // is read.
  std::thread([&] { other = *two.Find("k", {}); }).join();
  EXPECT_EQ(other, "two");
}

TEST(KeptRenders, KeepsOnlyRendersWhoseCallsCanBeAskedAgain) {
  tmpl::Func any([] { return int64_t{1}; });
  struct Case {
    const char* name;
    tmpl::CallLog log;
    bool kept;
  } cases[] = {
      {"no calls", {}, true},
      {"a text", Gave(tmpl::Value("a")), true},
      {"markup", Gave(tmpl::Value(tmpl::HTML{"<b>"})), true},
      {"a number", Gave(tmpl::Value(int64_t{1})), true},
      {"a truth", Gave(tmpl::Value(false)), true},
      {"nothing", Gave(tmpl::Value()), true},
      {"a list", Gave(tmpl::Value(std::vector<std::string>{"a"})), false},
      {"a table", Gave(tmpl::Value(tmpl::Map{{"a", tmpl::Value(1)}})), false},
      {"a record", Gave(tmpl::Value(Button{"b"})), false},
      {"a function", Gave(tmpl::Value(any)), false},
      {"no function", LogOf(tmpl::Func(), tmpl::Value("a")), false},
      {"a method or call", [] {
         tmpl::CallLog log;
         log.opaque = true;
         return log;
       }(), false},
  };
  // Not const, as each log is moved into Keep. Every round's table has a new id, so the memo of an
  // earlier round's "k" cannot answer.
  for (auto& c : cases) {
    KeptRenders kept;
    kept.Keep("k", {}, "bytes", std::move(c.log));
    EXPECT_EQ(kept.Find("k", {}) != nullptr, c.kept) << c.name;
  }
}

TEST(KeptRenders, KeysTellDataApartByValue) {
  using tmpl::Value;
  // The kind byte parts most of these pairs, and lengths the rest: {"a", "b"} is written as count
  // 2, 1 a, 1 b, but {"ab"} as count 1, 2 ab.
  struct Case {
    const char* name;
    Value a, b;
  } differ[] = {
      {"number and text", Value(int64_t{1}), Value("1")},
      {"empty text and nothing", Value(""), Value()},
      {"false and nothing", Value(false), Value()},
      {"markup and text", Value(tmpl::HTML{"a"}), Value("a")},
      {"list splits", Value(std::vector<std::string>{"a", "b"}), Value(std::vector<std::string>{"ab"})},
      {"table values", Value(tmpl::Map{{"a", Value(int64_t{1})}}), Value(tmpl::Map{{"a", Value("1")}})},
      {"table keys", Value(tmpl::Map{{"a", Value("b")}}), Value(tmpl::Map{{"ab", Value("")}})},
      {"whole and fraction", Value(1.0), Value(int64_t{1})},
  };
  for (const auto& c : differ) {
    auto a = KeyOf(c.a), b = KeyOf(c.b);
    ASSERT_TRUE(a && b) << c.name;
    EXPECT_NE(*a, *b) << c.name;
  }
  EXPECT_NE(*KeyOf(Value("x"), "a"), *KeyOf(Value("x"), "b")) << "field names";
  EXPECT_NE(*KeyOf(Value("x"), "v", "a.html"), *KeyOf(Value("x"), "v", "b.html")) << "templates";
  EXPECT_NE(*KeyOf(Value("x"), "v", "p.html", "en"), *KeyOf(Value("x"), "v", "p.html", "ar")) << "locales";
  EXPECT_EQ(*KeyOf(Value(tmpl::Map{{"a", Value(std::string(40, 'x'))}})),
            *KeyOf(Value(tmpl::Map{{"a", Value(std::string(40, 'x'))}})))
      << "equal data built twice";
  // A buffer kept for keys gives what a fresh one gives, short keys after long.
  std::string buffer;
  // Lengths from 128 up take two count bytes (300 is written AC 02), 2 takes one. The short key
  // after the long one shows that nothing of the old key stays behind.
  for (size_t n : {size_t{300}, size_t{2}, size_t{130}}) {
    const Value text(std::string(n, 'x'));
    KeptRenders::Named named[] = {{"v", &text}, {"n", &text}};
    ASSERT_TRUE(KeptRenders::KeyInto(buffer, "p.html", "en", named));
    EXPECT_EQ(buffer, *KeptRenders::Key("p.html", "en", named)) << n;
  }
  EXPECT_FALSE(KeyOf(Value(Button{"b"}))) << "records are not compared";
  // The refusal comes from inside the list: AppendValue passes an element's false up to KeyInto.
  EXPECT_FALSE(KeyOf(Value(std::vector<Value>{Value(tmpl::Func([] { return 1; }))}))) << "nor functions";
}

TEST(KeptRenders, BoundedInEntriesAndBytesDroppingTheLeastRecentlyServed) {
  KeptRenders kept(3, 100);
  for (const char* k : {"a", "b", "c"}) kept.Keep(k, {}, std::string(10, k[0]), {});
  // Serving a moves it to the front, leaving b the oldest, so b makes room for d.
  ASSERT_TRUE(kept.Find("a", {}));
  kept.Keep("d", {}, std::string(10, 'd'), {});
  EXPECT_EQ(kept.size(), 3u);
  EXPECT_FALSE(kept.Find("b", {})) << "the least recently served went";
  for (const char* k : {"a", "c", "d"}) EXPECT_TRUE(kept.Find(k, {})) << k;

  // The 30 bytes held and 85 more pass 100, so a and then c are dropped: 10 + 85 = 95 fits, and d
  // stays.
  kept.Keep("e", {}, std::string(85, 'e'), {});
  EXPECT_LE(kept.bytes(), 100u);
  EXPECT_TRUE(kept.Find("e", {}));
  kept.Keep("huge", {}, std::string(101, 'h'), {});
  EXPECT_FALSE(kept.Find("huge", {})) << "bytes beyond the whole bound are not kept";
  EXPECT_TRUE(kept.Find("e", {})) << "and push nothing out";

  // The old 85 bytes are taken off before room is reckoned, so a key is never counted twice.
  kept.Keep("e", {}, "again", {});
  EXPECT_EQ(*kept.Find("e", {}), "again") << "a key kept again replaces its bytes";

  KeptRenders table;
  // These pages are a few bytes each, so the bound on entries decides: keys 744 to 999 remain.
  for (int i = 0; i < 1000; ++i) table.Keep("key " + std::to_string(i), {}, "page " + std::to_string(i), {});
  EXPECT_EQ(table.size(), KeptRenders::kMaxEntries);
  EXPECT_TRUE(table.Find("key 999", {}));
  EXPECT_FALSE(table.Find("key 0", {}));
}

}  // namespace
}  // namespace cv::render
