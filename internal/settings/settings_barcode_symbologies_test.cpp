/*
 * Checks how the enabled symbologies are read, toggled and cached, against a fresh database for
 * each case or fixture. The table tests cover the fallback to the defaults and the pure toggle
 * rule. The fixture tests then run the real writers and read back through the cache, so a writer
 * that forgot to drop it would show up as an old list. The last two tests cover a write that lands
 * in the middle of a load, and lists kept by other threads or read from other handles.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include <nlohmann/json.hpp>

#include "internal/db/db.h"
#include "internal/dbtest/fresh_db.h"
#include "internal/settings/settings_internal.h"
#include "internal/settings/settings_repo.h"

namespace cv::settings {
namespace {

// Written out rather than taken from the code under test, so a change in the registry's order or
// in the ids left out fails here. The two scale label ids are absent on purpose.
const std::vector<std::string> kDefaults = {"EAN13",  "EAN8",    "UPCA",   "UPCE",
                                            "GTIN14", "CODE128", "CODE39", "INTERNAL_PLU"};

// The first half takes each kind of stored value on its own; the second half keeps one handle and
// follows its cache through successive writes.
TEST(EnabledBarcodeSymbologies, DefaultsStoredValuesAndTheCache) {
  EXPECT_EQ(DefaultEnabledBarcodeSymbologyIDs(), kDefaults);
  struct Case {
    std::optional<std::string> stored;  // nothing: no row
    std::vector<std::string> want;
    std::string err;
    std::string after;  // the stored value afterwards
  } cases[] = {
      {std::nullopt, kDefaults, "", R"(["EAN13","EAN8","UPCA","UPCE","GTIN14","CODE128","CODE39","INTERNAL_PLU"])"},
      {R"(["EAN13_PRICE_PREFIX02", " ", "", "EAN8"])",
       {"EAN13_PRICE_PREFIX02", "EAN8"},
       "",
       R"(["EAN13_PRICE_PREFIX02", " ", "", "EAN8"])"},
      {"[]", kDefaults, "", "[]"},
      {R"([" "])", kDefaults, "", R"([" "])"},
      {"not json", kDefaults, "parse setting barcode_enabled_symbologies: ", "not json"},
  };
  Context ctx;
  for (const auto& c : cases) {
    // A new database and store per case, so neither the row nor the cached list of the case before
    // can answer for this one.
    auto fx = dbtest::FreshDB::MustMake();
    SettingsRepo repo(fx->db());
    if (c.stored) {
      ASSERT_TRUE(repo.Set(ctx, fx->db(), "barcode_enabled_symbologies", *c.stored));
    }
    auto got = repo.EnabledBarcodeSymbologies(ctx, fx->db());
    EXPECT_EQ(*got.ids, c.want) << c.after;
    // Only the beginning given in the case is compared, because what follows is the JSON library's
    // own wording.
    EXPECT_EQ(got.err ? got.err->message().substr(0, c.err.size()) : "", c.err) << c.after;
    // Reading creates a missing row with the defaults but leaves an existing value alone, even one
    // that is blank or cannot be parsed.
    EXPECT_EQ(repo.Get(ctx, fx->db(), "barcode_enabled_symbologies").value(), c.after);
  }

  auto fx = dbtest::FreshDB::MustMake();
  SettingsRepo repo(fx->db());
  ASSERT_TRUE(repo.Set(ctx, fx->db(), "barcode_enabled_symbologies", R"(["EAN8"])"));
  EXPECT_EQ(*repo.EnabledBarcodeSymbologies(ctx, fx->db()).ids, std::vector<std::string>{"EAN8"});
  // A write behind the store's back is not seen until the cache is dropped…
  ASSERT_TRUE(fx->db().Exec(ctx, "UPDATE settings SET value = '[\"UPCA\"]' WHERE key = 'barcode_enabled_symbologies'"));
  // The row already says UPCA; the answer EAN8 proves that this read came from the cache.
  EXPECT_EQ(*repo.EnabledBarcodeSymbologies(ctx, fx->db()).ids, std::vector<std::string>{"EAN8"});
  // …and a write through it is seen at once.
  ASSERT_TRUE(repo.Set(ctx, fx->db(), "barcode_enabled_symbologies", R"(["CODE39"])"));
  EXPECT_EQ(*repo.EnabledBarcodeSymbologies(ctx, fx->db()).ids, std::vector<std::string>{"CODE39"});
}


// Takes the list by value, so kDefaults itself is never changed.
std::vector<std::string> plus(std::vector<std::string> list, std::initializer_list<std::string> more) {
  list.insert(list.end(), more);
  return list;
}

// Drops every entry equal to id, as the toggle does.
std::vector<std::string> without(std::vector<std::string> list, std::string_view id) {
  std::erase(list, id);
  return list;
}

// The rows without a usable list, such as "[]", "not json" or an object, all start from the
// defaults. The rows with CODE39 twice show that turning it off removes both copies, while turning
// it on adds no third. Turning off "ean8" leaves "EAN8" in place, since case counts.
TEST(NextBarcodeSymbologySet, EnablesAppendsDisablesDropsAndKeepsOne) {
  struct Case {
    std::optional<std::string> stored;  // nothing: no row
    std::string id;
    bool enable;
    std::vector<std::string> want;  // empty: refused
  } cases[] = {
      {std::nullopt, "EAN13_PRICE_PREFIX02", true, plus(kDefaults, {"EAN13_PRICE_PREFIX02"})},
      {std::nullopt, "EAN8", true, kDefaults},
      {std::nullopt, "EAN8", false, without(kDefaults, "EAN8")},
      {"[]", "CODE39", false, without(kDefaults, "CODE39")},
      {R"([" ", ""])", "UPCA", true, kDefaults},
      {"not json", "UPCA", false, without(kDefaults, "UPCA")},
      {R"({"a": 1})", "X", true, plus(kDefaults, {"X"})},
      {R"(["CODE39", "EAN8", "CODE39"])", "CODE39", false, {"EAN8"}},
      {R"(["CODE39", "EAN8", "CODE39"])", "CODE39", true, {"CODE39", "EAN8", "CODE39"}},
      {R"(["EAN8", " "])", "UPCA", false, {"EAN8"}},
      {R"(["EAN8"])", "ean8", false, {"EAN8"}},
      {R"(["EAN8"])", "EAN8", false, {}},
      {R"(["EAN8", "EAN8"])", "EAN8", false, {}},
  };
  for (const auto& c : cases) {
    auto got = nextBarcodeSymbologySet(c.stored, c.id, c.enable);
    // Names the case in a failure message, for example "[] CODE39 off".
    std::string what = c.stored.value_or("(no row)") + " " + c.id + (c.enable ? " on" : " off");
    // No allowed toggle ends in an empty list, so an empty want is free to stand for the refusal.
    if (c.want.empty()) {
      ASSERT_FALSE(got) << what;
      EXPECT_TRUE(Is(got.error(), ErrBarcodeSymbologyRequired)) << what;
      EXPECT_EQ(got.error().message(), "at least one barcode symbology must stay enabled");
    } else {
      ASSERT_TRUE(got) << what << ": " << got.error();
      EXPECT_EQ(*got, c.want) << what;
    }
  }
}

// A database and a store over it, made anew for each test. fx_ must stay declared before repo_:
// members are built in order of declaration, and repo_ takes its handle from fx_.
class SymbologyWriters : public ::testing::Test {
 protected:
  // Goes through the cache and drops the error; tests that care about the error call the store
  // directly.
  std::vector<std::string> Read() { return *repo_.EnabledBarcodeSymbologies(ctx_, fx_->db()).ids; }
  // Reads the row itself, past the symbology cache, so it shows what was really written.
  std::optional<std::string> Stored() { return repo_.Get(ctx_, fx_->db(), "barcode_enabled_symbologies").value(); }

  Context ctx_;
  std::unique_ptr<dbtest::FreshDB> fx_ = dbtest::FreshDB::MustMake();
  SettingsRepo repo_{fx_->db()};
};

TEST_F(SymbologyWriters, ToggleWritesInOneStepAndTheNextReadSeesIt) {
  // Besides filling the cache, this first read creates the row, which is why Stored() below finds
  // the defaults.
  EXPECT_EQ(Read(), kDefaults);  // cached now
  auto next = repo_.NextBarcodeSymbologySet(ctx_, fx_->db(), "EAN13_WEIGHT_PREFIX2X", true);
  ASSERT_TRUE(next) << next.error();
  EXPECT_EQ(Stored(), nlohmann::json(kDefaults).dump()) << "computing writes nothing";
  auto set = repo_.SetBarcodeSymbologyEnabled(ctx_, fx_->db(), "EAN13_WEIGHT_PREFIX2X", true);
  ASSERT_TRUE(set) << set.error();
  // The preview and the write started from the same row, so they must agree.
  EXPECT_EQ(*set, *next);
  // The cache was filled before the toggle, so this also proves that the toggle dropped it.
  EXPECT_EQ(Read(), *next);

  ASSERT_TRUE(repo_.SetEnabledBarcodeSymbologies(ctx_, fx_->db(), std::vector<std::string>{"EAN8"}));
  EXPECT_EQ(Read(), std::vector<std::string>{"EAN8"});
  EXPECT_EQ(Stored(), R"(["EAN8"])");
  // Kept to compare after the refusal.
  std::string before = fx_->db().QueryRow(ctx_, "SELECT updated_at FROM settings WHERE key = "
                                                "'barcode_enabled_symbologies'").Get<std::string>().value();
  auto refused = repo_.SetBarcodeSymbologyEnabled(ctx_, fx_->db(), "EAN8", false);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(Is(refused.error(), ErrBarcodeSymbologyRequired));
  EXPECT_EQ(fx_->db().QueryRow(ctx_, "SELECT updated_at FROM settings WHERE key = 'barcode_enabled_symbologies'")
                .Get<std::string>()
                .value(),
            before)
      << "a refusal writes nothing";

  // A value that is not a list: the reader falls back with its error, a toggle
  // starts from the defaults and repairs it.
  ASSERT_TRUE(repo_.Set(ctx_, fx_->db(), "barcode_enabled_symbologies", "not json"));
  // The failed load is not cached, so the toggle below leads to a clean read and not to a
  // remembered error.
  EXPECT_TRUE(repo_.EnabledBarcodeSymbologies(ctx_, fx_->db()).err);
  ASSERT_TRUE(repo_.SetBarcodeSymbologyEnabled(ctx_, fx_->db(), "UPCE", false));
  EXPECT_EQ(Read(), without(kDefaults, "UPCE"));
  EXPECT_FALSE(repo_.EnabledBarcodeSymbologies(ctx_, fx_->db()).err);

  // An empty list written whole reads as the defaults.
  ASSERT_TRUE(repo_.SetEnabledBarcodeSymbologies(ctx_, fx_->db(), std::vector<std::string>{}));
  // The whole-list writer stores an empty list as given, where the toggle refuses to end in one;
  // the fallback happens on reading.
  EXPECT_EQ(Stored(), "[]");
  EXPECT_EQ(Read(), kDefaults);
}

// Each case is one way of changing the row, followed by a read that must show the new list.
TEST_F(SymbologyWriters, EveryWriterOfTheKeyDropsTheCache) {
  struct Case {
    std::string name;
    std::function<Status()> write;
    std::vector<std::string> want;
  } cases[] = {
      {"Set", [&] { return repo_.Set(ctx_, fx_->db(), "barcode_enabled_symbologies", R"(["UPCA"])"); }, {"UPCA"}},
      {"SetMany",
       [&] { return repo_.SetMany(ctx_, fx_->db(), {{"a.key", "1"}, {"barcode_enabled_symbologies", R"(["UPCE"])"}}); },
       {"UPCE"}},
      {"SetIfReplica",
       [&] {
         // Passes the replica check because sync.primary_url is already set before the loop; the
         // same key among the values would come too late to satisfy it.
         return repo_.SetIfReplica(ctx_, fx_->db(),
                                   {{"sync.primary_url", "https://main.local"},
                                    {"barcode_enabled_symbologies", R"(["GTIN14"])"}});
       },
       {"GTIN14"}},
      {"Delete", [&] { return repo_.Delete(ctx_, fx_->db(), "barcode_enabled_symbologies"); }, kDefaults},
      {"bundle apply",
       [&]() -> Status {
         // Plain SQL goes around the store, so this writer has to drop the cache with its own
         // call.
         if (auto r = fx_->db().Exec(ctx_, "UPDATE settings SET value = '[\"EAN8\"]' WHERE key = "
                                           "'barcode_enabled_symbologies'");
             !r) {
           return Fail(r.error());
         }
         repo_.InvalidateBarcodeSymbologies();
         return Ok();
       },
       {"EAN8"}},
  };
  // Without this row the SetIfReplica case would be refused with ErrNotReplica.
  ASSERT_TRUE(repo_.Set(ctx_, fx_->db(), "sync.primary_url", "https://main.local"));
  for (const auto& c : cases) {
    ASSERT_TRUE(repo_.Set(ctx_, fx_->db(), "barcode_enabled_symbologies", R"(["CODE128"])"));
    // Puts CODE128 in the cache, so a writer that leaves the cache standing makes the read below
    // answer CODE128. None of the cases expects that list.
    ASSERT_EQ(Read(), std::vector<std::string>{"CODE128"});
    ASSERT_TRUE(c.write()) << c.name;
    EXPECT_EQ(Read(), c.want) << c.name;
  }
}

// The write is made from inside the load through the test hook, so the order is fixed and needs no
// second thread or timing.
TEST_F(SymbologyWriters, ALoadThatRacesAWriteLeavesTheCacheEmpty) {
  ASSERT_TRUE(repo_.Set(ctx_, fx_->db(), "barcode_enabled_symbologies", R"(["EAN8"])"));
  // Static because the hook is a plain function pointer: a lambda that captured the store or the
  // context would not convert to one.
  static SettingsRepo* racing = nullptr;
  static Context* racing_ctx = nullptr;
  racing = &repo_;
  racing_ctx = &ctx_;
  // A write lands after the load read the old value but before it caches it.
  symbologyLoadedHookForTest = [](const db::DB& handle) {
    // Clears itself first, so the reload further down does not write again.
    symbologyLoadedHookForTest = nullptr;
    auto& db = const_cast<db::DB&>(handle);
    ASSERT_TRUE(racing->Set(*racing_ctx, db, "barcode_enabled_symbologies", R"(["UPCA"])"));
  };
  EXPECT_EQ(Read(), std::vector<std::string>{"EAN8"}) << "the load answers what it read";
  // The load noted generation g, the write raised it to g + 1, and the list offered with g was
  // therefore turned away.
  EXPECT_EQ(barcodeSymbologyCache(fx_->db()).list, nullptr) << "but does not keep it";
  // With nothing cached this read goes to the row, finds the new value and keeps it.
  EXPECT_EQ(Read(), std::vector<std::string>{"UPCA"});
  EXPECT_NE(barcodeSymbologyCache(fx_->db()).list, nullptr);
}

// Every thread answers from its own copy of the last list it read: a write
// on another thread, or a read of another handle, must not leave it stale.
TEST_F(SymbologyWriters, AWriteOnAnotherThreadAndAnotherHandleAreSeen) {
  ASSERT_TRUE(repo_.Set(ctx_, fx_->db(), "barcode_enabled_symbologies", R"(["EAN8"])"));
  ASSERT_EQ(Read(), std::vector<std::string>{"EAN8"});
  std::thread writer([&] { ASSERT_TRUE(repo_.Set(ctx_, fx_->db(), "barcode_enabled_symbologies", R"(["UPCA"])")); });
  // Joined before reading, so the write is certain to be finished and the expected answer is
  // fixed.
  writer.join();
  EXPECT_EQ(Read(), std::vector<std::string>{"UPCA"});

  auto other = dbtest::FreshDB::MustMake();
  SettingsRepo other_repo(other->db());
  ASSERT_TRUE(other_repo.Set(ctx_, other->db(), "barcode_enabled_symbologies", R"(["CODE39"])"));
  // The reads alternate between the two handles, so each one follows a read of the other database
  // and must not answer with its list.
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(*other_repo.EnabledBarcodeSymbologies(ctx_, other->db()).ids, std::vector<std::string>{"CODE39"});
    EXPECT_EQ(Read(), std::vector<std::string>{"UPCA"});
  }

  // A reader thread that kept a list sees the write made after it.
  std::vector<std::string> before, after;
  std::thread reader([&] {
    // Fills the reader thread's own view before the nested thread writes; without it the second
    // read would have no old list to get wrong.
    before = Read();
    std::thread([&] { ASSERT_TRUE(repo_.Set(ctx_, fx_->db(), "barcode_enabled_symbologies", R"(["GTIN14"])")); })
        .join();
    after = Read();
  });
  // The join also makes it valid to look at before and after from this thread.
  reader.join();
  EXPECT_EQ(before, std::vector<std::string>{"UPCA"});
  EXPECT_EQ(after, std::vector<std::string>{"GTIN14"});
}

}  // namespace
}  // namespace cv::settings
