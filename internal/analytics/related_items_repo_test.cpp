/*
 * Checks the related-items rebuild and the basket suggestions against a database, with the clock
 * pinned so that the edge of the sales window is known to the second. The fixture seeds items,
 * turns short basket descriptions into sales rows and prints the resulting table as text lines to
 * compare. The scoring tests go through sales and a rebuild, while the suggestion and item-removal
 * tests write related_items directly and so do not depend on the scoring. One test runs a rebuild
 * beside sign-ins on other threads, and reads what they shared only after joining them.
 */
#include "internal/analytics/related_items_repo.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "internal/auth/quick_pin_test.h"
#include "internal/auth/service.h"
#include "internal/clock/clock.h"
#include "internal/dbtest/store_test.h"
#include "internal/iconid/icon_library.h"
#include "tests/support/times.h"

namespace cv::analytics {
namespace {

using testsupport::At;

// One sale: its lines are item ids, or "v:" and a variant id.
struct Basket {
  std::vector<std::string> lines;
  std::string created_at = "2026-03-10T10:00:00Z";
  std::string status = "completed";
  // How many separate sales are made of this basket, not a quantity on a line. Support counts
  // sales, so 2 is the least that yields a pair.
  int times = 1;
};

// Takes times second although Basket declares it last, so the braces put the arguments back in the
// struct's order. Date and status are both strings: swapped, they would still compile.
Basket B(std::vector<std::string> lines, int times = 1, std::string created_at = "2026-03-10T10:00:00Z",
         std::string status = "completed") {
  return {std::move(lines), std::move(created_at), std::move(status), times};
}

class RelatedItems : public dbtest::StoreTest {
 protected:
  // Seeds 16 items whose names equal their ids. The twelve n items and y give a 13 possible
  // partners, one more than an item may keep, and a alone has variants.
  void SetUp() override {
    StoreTest::SetUp();
    std::string items;
    for (const char* id : {"a", "b", "c", "y"}) items += fmt::format("('{0}', '{0}', 'SKU-{0}', 100),", id);
    for (int i = 1; i <= 12; ++i) items += fmt::format("('n{0:02d}', 'n{0:02d}', 'SKU-n{0:02d}', 100),", i);
    // Each row was appended with a trailing comma; the last one must go or the INSERT does not
    // parse.
    items.pop_back();
    Exec("INSERT INTO items (id, name, sku, base_price) VALUES " + items);
    Exec(
        "INSERT INTO item_variants (id, item_id, name, price) VALUES ('a1', 'a', 'Small', 100), "
        "('a2', 'a', 'Large', 100)");
  }

  void Sell(const std::vector<Basket>& baskets) {
    for (const auto& b : baskets) {
      for (int t = 0; t < b.times; ++t) {
        // The counter runs on across calls and is not reset, so sale ids and receipt numbers stay
        // unique when a test sells again after deleting its sales.
        const std::string sale = fmt::format("s{}", ++sales_);
        Exec(
            fmt::format("INSERT INTO sales (id, receipt_no, status, subtotal, total, created_at) "
                        "VALUES ('{0}', 'R{0}', '{1}', 0, 0, '{2}')",
                        sale, b.status, b.created_at));
        int no = 0;
        for (const auto& line : b.lines) {
          const bool variant = line.starts_with("v:");
          // A variant line leaves item_id NULL, so the rebuild must find the item through
          // item_variants: "v:a1" is stored as variant a1 and counts for a. The single ++no fills
          // both the id suffix and line_no, numbering the lines from 1.
          Exec(
              fmt::format("INSERT INTO sale_lines (id, sale_id, line_no, item_id, variant_id, name_snapshot, "
                          "quantity, unit_price, tax_rate_bp, tax_amount, total_before_tax, total_after_tax) "
                          "VALUES ('{0}-{1}', '{0}', {1}, {2}, {3}, 'x', 1, 0, 0, 0, 0, 0)",
                          sale, ++no, variant ? "NULL" : fmt::format("'{}'", line),
                          variant ? fmt::format("'{}'", line.substr(2)) : "NULL"));
        }
      }
    }
  }

  // "a>b support score", by item then related item.
  std::vector<std::string> Pairs() {
    std::vector<std::string> out;
    auto rows = DB().Query(ctx_, "SELECT item_id, related_item_id, support, score FROM related_items ORDER BY 1, 2");
    // EXPECT, because a fatal ASSERT returns without a value and cannot be used in a function that
    // returns a vector.
    EXPECT_TRUE(rows);
    while (rows->Next()) {
      std::string a, b;
      int64_t support = 0;
      double score = 0;
      EXPECT_TRUE(rows->Scan(a, b, support, score));
      out.push_back(fmt::format("{}>{} {} {:.4f}", a, b, support, score));
    }
    return out;
  }

  // With this clock the 180 days reach back to 2025-09-15 12:00:00 UTC. A sale at 11:00 that day
  // falls outside, and one at 12:00:00 exactly still counts.
  clock::ScopedPin pin_{At("2026-03-14T12:00:00Z")};
  int sales_ = 0;
  RelatedItemsRepo repo_;
};

// The cases run in order on one database, and related_items is not cleared between them. Each
// rebuild must therefore also update or delete what the case before left: the score 0.6667 becomes
// 1.0000, and the voided case must remove both pairs.
TEST_F(RelatedItems, RebuildFromBaskets) {
  struct Case {
    std::string name;
    std::vector<Basket> baskets;
    std::vector<std::string> want;
  } cases[] = {
      {"no sales", {}, {}},
      {"one shared sale gives nothing", {B({"a", "b"})}, {}},
      {"two give support 2 both ways", {B({"a", "b"}, 2), B({"a"})}, {"a>b 2 0.6667", "b>a 2 0.6667"}},  // 4 / (3 x 2)
      {"an item twice in a sale and two variants count once",
       {B({"v:a1", "v:a2", "b", "b"}, 2)},
       {"a>b 2 1.0000", "b>a 2 1.0000"}},
      {"voided sales do not count", {B({"a", "b"}), B({"a", "b"}, 1, "2026-03-10T10:00:00Z", "voided")}, {}},
      {"older than 180 days does not count", {B({"a", "b"}), B({"a", "b"}, 1, "2025-09-15T11:00:00Z")}, {}},
      {"180 days to the second counts",
       {B({"a", "b"}), B({"a", "b"}, 1, "2025-09-15 12:00:00")},
       {"a>b 2 1.0000", "b>a 2 1.0000"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Exec("DELETE FROM sales");
    Sell(c.baskets);
    auto n = repo_.Rebuild(ctx_, DB());
    ASSERT_TRUE(n) << n.error();
    // Rebuild answers the number of pairs the table should hold, not the number it wrote.
    EXPECT_EQ(*n, static_cast<int64_t>(c.want.size()));
    EXPECT_EQ(Pairs(), c.want);
  }
}

TEST_F(RelatedItems, TwelveBestPerItemWithTiesBySupportThenID) {
  // a with n01 to n12 twice each, and with y 4 times while y also sells 4
  // times alone: every score is 1/14 (4 / (28 x 2) and 16 / (28 x 8)); y
  // wins on support, then the lower ids, so n12 drops out of a's list.
  for (int i = 1; i <= 12; ++i) Sell({B({"a", fmt::format("n{:02d}", i)}, 2)});
  // This brings a to 12 x 2 + 4 = 28 sales and y to 8. 4/56 and 16/224 are the same fraction and
  // round to the same double, so the tie is exact and support, then id, decides.
  Sell({B({"a", "y"}, 4), B({"y"}, 4)});
  auto n = repo_.Rebuild(ctx_, DB());
  ASSERT_TRUE(n) << n.error();
  EXPECT_EQ(*n, 12 + 13) << "a keeps 12; each of the 13 others keeps its one pair";
  std::vector<std::string> kept;
  // Sorts by the keys the rebuild ranks by, so the list reads in rank order.
  auto rows = DB().Query(ctx_,
                         "SELECT related_item_id FROM related_items WHERE item_id = 'a' "
                         "ORDER BY score DESC, support DESC, related_item_id");
  ASSERT_TRUE(rows);
  while (rows->Next()) {
    std::string id;
    ASSERT_TRUE(rows->Scan(id));
    kept.push_back(id);
  }
  EXPECT_EQ(kept, (std::vector<std::string>{"y", "n01", "n02", "n03", "n04", "n05", "n06", "n07", "n08", "n09", "n10",
                                            "n11"}));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM related_items WHERE item_id = 'n12' AND related_item_id = 'a'"), 1)
      << "each direction stands by its own item's ranking";
}

TEST_F(RelatedItems, AFailedRebuildKeepsThePreviousPairsAndARebuildMovesTheGeneration) {
  Sell({B({"a", "b"}, 2)});
  const int64_t gen = Count("SELECT generation FROM sync_admin_version");
  ASSERT_EQ(repo_.Rebuild(ctx_, DB()).value(), 2);
  EXPECT_GT(Count("SELECT generation FROM sync_admin_version"), gen);

  Exec(
      "CREATE TRIGGER boom BEFORE INSERT ON related_items WHEN NEW.item_id = 'c' "
      "BEGIN SELECT RAISE(ABORT, 'boom'); END");
  // b now sells 4 times, so a and b would drop to 4 / (2 x 4) = 0.5. That update shares one
  // transaction with the insert that fails, so the 1.0000 expected below shows that it was undone
  // as well.
  Sell({B({"c", "b"}, 2)});
  auto failed = repo_.Rebuild(ctx_, DB());
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().message().starts_with("related_items.rebuild: ")) << failed.error();
  EXPECT_EQ(Pairs(), (std::vector<std::string>{"a>b 2 1.0000", "b>a 2 1.0000"}));
}

// A rebuild over a long history writes a few hundred rows per transaction
// and leaves the write lock free between them: staff signing in meanwhile
// all get their sessions, between its writes as well as during its sums.
TEST_F(RelatedItems, SignInsDuringARebuildAllSucceed) {
  // 200 items in 200 baskets of four, each sold 20 times: about 2,400 pairs.
  Exec("WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 199) "
       "INSERT INTO items (id, name, sku, base_price) SELECT 'm' || i, 'm' || i, 'SKU-m' || i, 100 FROM n");
  Exec("WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 3999) "
       "INSERT INTO sales (id, receipt_no, status, subtotal, total, created_at) "
       "SELECT 'big' || i, 'RB' || i, 'completed', 0, 0, '2026-03-10T10:00:00Z' FROM n");
  // Line j of basket r holds item (r x step + j) mod 200. The steps share no factor with 200, so
  // each item appears once per line position: in 4 baskets, or 80 sales, with up to 12 partners.
  // That gives the 200 x 12 pairs, and the limit of 12 per item cuts none.
  Exec("WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 3999), k(j, step) AS "
       "(VALUES (0, 1), (1, 7), (2, 13), (3, 31)) "
       "INSERT INTO sale_lines (id, sale_id, line_no, item_id, name_snapshot, quantity, unit_price, tax_rate_bp, "
       "tax_amount, total_before_tax, total_after_tax) "
       "SELECT 'big' || i || '-' || j, 'big' || i, j + 1, 'm' || (((i % 200) * step + j) % 200), 'x', 1, 0, 0, 0, 0, "
       "0 FROM n, k");
  auth::Service svc(DB());
  auto user = svc.Repo().CreateUser(ctx_, DB(), "ana", "Ana", "cashier");
  ASSERT_TRUE(user);
  ASSERT_TRUE(svc.Repo().SetUserPIN(ctx_, DB(), *user, auth::testing::QuickPINHash("1111")));
  // Guards refused and signed_in, which signIn changes from the staff thread and from the threads
  // started at the pauses.
  std::mutex mu;
  std::vector<std::string> refused;
  int signed_in = 0;
  auto signIn = [&] {
    auto r = svc.Login(ctx_, "1111");
    std::lock_guard lk(mu);
    if (r) {
      ++signed_in;
    } else {
      refused.push_back(r.error().message());
    }
  };

  // As the till runs it, with 50 sign-ins or more while it works.
  std::atomic<bool> done{false};
  std::thread staff([&] {
    // Goes on until 50 sign-ins are made and the rebuild has ended, so a fast rebuild still meets
    // 50 and a slow one is covered to its end.
    for (int n = 0; n < 50 || !done; ++n) signIn();
  });
  auto rebuilt = repo_.Rebuild(ctx_, DB());
  // Set and joined before any ASSERT can return: destroying a thread that is still joinable ends
  // the whole process.
  done = true;
  staff.join();
  ASSERT_TRUE(rebuilt) << rebuilt.error();
  EXPECT_GT(*rebuilt, 2000);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM related_items"), *rebuilt);

  // Every pair again, with a sign-in on another thread at each pause: it
  // completes while the rebuild waits, so the lock is free there.
  Exec("DELETE FROM related_items");
  int pauses = 0;
  auto again = repo_.Rebuild(ctx_, DB(), [&](std::chrono::nanoseconds) {
    ++pauses;
    std::thread(signIn).join();
    return true;
  });
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(*again, *rebuilt);
  // More than 2,000 pairs at 400 per transaction need at least 6 transactions. The last is
  // followed by no pause, which leaves 5.
  EXPECT_GE(pauses, 5) << "the writes are spread over transactions";
  // The message is built only when the check fails, so front() is not called on an empty list.
  EXPECT_TRUE(refused.empty()) << refused.size() << " refused, first: " << refused.front();
  EXPECT_GE(signed_in, 50 + pauses);

  // A rebuild that changes nothing writes nothing.
  const int64_t gen = Count("SELECT generation FROM sync_admin_version");
  pauses = 0;
  // The comma expression counts the call and answers true to go on. Stored scores must equal the
  // recomputed ones exactly, or the pairs would be written again.
  ASSERT_EQ(repo_.Rebuild(ctx_, DB(), [&](std::chrono::nanoseconds) { return ++pauses, true; }).value(), *rebuilt);
  EXPECT_EQ(Count("SELECT generation FROM sync_admin_version"), gen);
  EXPECT_EQ(pauses, 0);
}

TEST_F(RelatedItems, PairsGoWithEitherItem) {
  // No rebuild runs here, so deleting the item must by itself clear its rows.
  Exec("INSERT INTO related_items (item_id, related_item_id, support, score) VALUES "
       "('a', 'b', 2, 1), ('b', 'a', 2, 1), ('a', 'c', 2, 0.5), ('c', 'a', 2, 0.5)");
  Exec("DELETE FROM items WHERE id = 'b'");
  EXPECT_EQ(Pairs(), (std::vector<std::string>{"a>c 2 0.5000", "c>a 2 0.5000"}))
      << "an item's pairs go with it, in both directions";
}

TEST_F(RelatedItems, SuggestionsForABasket) {
  // Takes the first two library icons that have an id: one stands behind the library picture, the
  // other is set as an item's own icon, so the results tell which was used.
  const iconid::LibraryIcon* with_id = nullptr;
  const iconid::LibraryIcon* other = nullptr;
  for (const auto& icon : iconid::Library()) {
    if (icon.ID.empty()) continue;
    if (!with_id) {
      with_id = &icon;
    } else if (!other) {
      other = &icon;
    }
  }
  ASSERT_TRUE(with_id && other);
  const std::string library_path = std::string(iconid::kLibraryAssetPrefix) + with_id->Key + ".svg";
  ASSERT_EQ(iconid::IDForAssetPath(library_path), with_id->ID);

  // d is inactive and e has an empty SKU. Their scores, 0.99 and 0.98, are the highest below, so
  // either would lead the list if its filter failed.
  Exec(
      "INSERT INTO items (id, name, sku, base_price, is_active, icon) VALUES "
      "('d', 'Dead', 'SKU-d', 100, 0, NULL), ('e', 'No SKU', '', 100, 1, NULL), "
      "('f', 'Fudge', 'SKU-f', 250, 1, '" +
      other->ID +
      "'), ('g', 'Gum', 'SKU-g', 50, 1, 'nope:unknown'), "
      "('h', 'Honey', 'SKU-h', 700, 1, NULL), ('k', 'Kale', 'SKU-k', 90, 1, NULL)");
  // h has a full picture sorted before its thumbnail, so choosing by sort order without the role
  // would return h0.jpg.
  Exec(
      "INSERT INTO item_images (id, item_id, role, path, sort_order) VALUES "
      "('im1', 'f', 'thumbnail', '" +
      library_path +
      "', 0), "
      "('im3', 'h', 'thumbnail', '/public/uploads/h1.jpg', 1), ('im4', 'h', 'full', '/public/uploads/h0.jpg', 0), "
      "('im5', 'k', 'thumbnail', '" +
      library_path + "', 0)");
  // b scores 0.9 from a but is in the basket itself, and the pair from c to a starts outside it;
  // neither may add a suggestion.
  Exec(
      "INSERT INTO related_items (item_id, related_item_id, support, score) VALUES "
      "('a', 'b', 5, 0.9), ('a', 'c', 2, 0.2), ('b', 'c', 2, 0.3), ('a', 'd', 9, 0.99), ('a', 'e', 9, 0.98), "
      "('a', 'f', 2, 0.4), ('b', 'g', 2, 0.1), ('a', 'h', 3, 0.45), ('c', 'a', 2, 0.7), ('b', 'k', 2, 0.05)");

  const std::vector<std::string> basket = {"a", "b"};
  auto got = repo_.SuggestForBasket(ctx_, DB(), basket, 10);
  ASSERT_TRUE(got) << got.error();
  const std::string fallback = iconid::AssetPathForID(iconid::kFallbackID).value();
  std::vector<Suggestion> want = {
      {"c", "SKU-c", "c", 100, "", 0.5},  // 0.2 + 0.3 from both basket items
      {"h", "SKU-h", "Honey", 700, "/public/uploads/h1.jpg", 0.45},
      // A library picture gives way to the item's own icon.
      {"f", "SKU-f", "Fudge", 250, iconid::AssetPathForID(other->ID).value(), 0.4},
      {"g", "SKU-g", "Gum", 50, fallback, 0.1},
      // Without an icon of its own, the library picture stands for its icon.
      {"k", "SKU-k", "Kale", 90, iconid::AssetPathForID(with_id->ID).value(), 0.05},
  };
  // Stops here on a wrong size, since the loop indexes got by the length of want.
  ASSERT_EQ(got->size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ((*got)[i].ItemID, want[i].ItemID) << i;
    EXPECT_EQ((*got)[i].SKU, want[i].SKU) << i;
    EXPECT_EQ((*got)[i].Name, want[i].Name) << i;
    EXPECT_EQ((*got)[i].PriceMinor, want[i].PriceMinor) << i;
    EXPECT_EQ((*got)[i].ImageURL, want[i].ImageURL) << i;
    // Compares within a few units of rounding, because c's score is a sum of two doubles.
    EXPECT_DOUBLE_EQ((*got)[i].Score, want[i].Score) << i;
  }
  EXPECT_EQ(repo_.SuggestForBasket(ctx_, DB(), basket, 2).value().size(), 2u);
  EXPECT_TRUE(repo_.SuggestForBasket(ctx_, DB(), {}, 4).value().empty());
  EXPECT_TRUE(repo_.SuggestForBasket(ctx_, DB(), basket, 0).value().empty());
}

}  // namespace
}  // namespace cv::analytics
