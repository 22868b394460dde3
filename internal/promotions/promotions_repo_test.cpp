/*
 * Runs the promotion store against the sales fixture's database and checks which codes apply now,
 * which creates and edits are refused, what an edit reports and how the editor's list is ordered.
 * The tests write through the repository, then read back through it or with plain SQL, so that
 * stored NULLs and trimmed codes are checked apart from the repository's own reading. The look-up
 * cases also go through the catalog's code resolution, which has to agree on whether a code is a
 * promotion.
 */
#include "internal/promotions/promotions_repo.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "internal/catalog/code_resolution.h"
#include "internal/sales/sales_fixture_test.h"

namespace cv::promotions {
namespace {

class Promotions : public sales::salestest::SalesTest {
 protected:
  void SetUp() override {
    SalesTest::SetUp();
    // 'shell' has a row but an empty name, which the store treats like an id without a row: a
    // promotion for it is refused.
    Exec("INSERT INTO customers (id, name) VALUES ('c1', 'Ann'), ('c2', 'Ben'), ('shell', '')");
  }
  // Leaves the description, both dates and KeepCustomer at their defaults, so an edit made from it
  // clears the stored customer unless the test names one or sets the flag.
  static PromotionInput In(std::string type, int64_t value, std::string customer = "") {
    PromotionInput p;
    p.Type = std::move(type);
    p.Value = value;
    p.CustomerID = std::move(customer);
    return p;
  }
  // The database's UTC date-time, moved by a modifier ("-2 days").
  std::string Now(std::string_view modifier) { return Text(fmt::format("SELECT datetime('now', '{}')", modifier)); }
  // A bare day, which datetime() reads as its midnight; the ENDED row adds " 23:59:59" to reach
  // the day's last second.
  std::string Date(std::string_view modifier) { return Text(fmt::format("SELECT date('now', '{}')", modifier)); }

  promotions::PromotionsRepo repo_;
};

TEST_F(Promotions, WhichCodesAreUsableNow) {
  struct Row {
    std::string code, type;
    int64_t value;
    std::string starts, ends, customer;
    bool active;
  };
  // Bounds far enough from now that the test never races the clock.
  std::vector<Row> rows = {
      {"OPEN", "percent", 1000, "", "", "", true},
      {"ENDED", "amount", 100, "", Date("-2 days") + " 23:59:59", "", true},
      {"NOW", "amount", 100, Now("-1 hour"), Now("+1 hour"), "", true},
      {"LATER", "amount", 100, Date("+2 days"), "", "", true},
      {"ANN", "amount", 250, "", "", "c1", true},
      {"ZERO", "amount", 0, "", "", "", true},
      {"OFF", "amount", 100, "", "", "", false},
  };
  for (const auto& r : rows) {
    PromotionInput in = In(r.type, r.value, r.customer);
    in.StartsAt = r.starts;
    in.EndsAt = r.ends;
    ASSERT_TRUE(repo_.CreatePromotion(ctx_, DB(), r.code, in)) << r.code;
    // The input has no active flag and a new code starts active, so OFF takes a second call.
    if (!r.active) {
      ASSERT_TRUE(repo_.SetPromotionActive(ctx_, DB(), r.code, false));
    }
  }
  // " OPEN " is found because the look-up trims its argument, and "open" is not because case
  // counts. ANN answers for c1 but neither for c2 nor for a basket without a customer. ZERO is
  // active and has no dates, so its value of 0 alone rules it out.
  struct Case {
    std::string code, customer;
    std::optional<ActivePromotion> want;
  } cases[] = {
      {"OPEN", "", ActivePromotion{"percent", 1000}},
      {" OPEN ", "", ActivePromotion{"percent", 1000}},
      {"open", "", std::nullopt},
      {"ENDED", "", std::nullopt},
      {"NOW", "", ActivePromotion{"amount", 100}},
      {"LATER", "", std::nullopt},
      {"ANN", "", std::nullopt},
      {"ANN", "c2", std::nullopt},
      {"ANN", "c1", ActivePromotion{"amount", 250}},
      {"ZERO", "", std::nullopt},
      {"OFF", "", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(repo_.FindActivePromo(ctx_, DB(), c.customer, c.code), c.want) << c.code << "/" << c.customer;
    // The scan has to call the code a promotion exactly when the look-up above answers one; a
    // change to the usable condition in one place alone would show here.
    auto kinds = catalog::CodeResolutionRepo(DB()).ScanCodeKinds(ctx_, DB(), c.code, c.customer);
    ASSERT_TRUE(kinds) << kinds.error();
    EXPECT_EQ(kinds->Promotion, c.want.has_value()) << c.code << "/" << c.customer;
  }
}

TEST_F(Promotions, CreateRefusals) {
  ASSERT_TRUE(repo_.CreatePromotion(ctx_, DB(), "  SAVE  ", In("amount", 100)));
  EXPECT_EQ(Text("SELECT code FROM promotions"), "SAVE");
  // Collides with the "  SAVE  " created above, so the code is trimmed before it is compared with
  // the stored ones.
  auto dup = repo_.CreatePromotion(ctx_, DB(), "SAVE", In("amount", 5));
  ASSERT_FALSE(dup);
  EXPECT_TRUE(Is(dup.error(), ErrPromotionCodeAlreadyExists));
  for (std::string customer : {"shell", "nobody"}) {
    auto st = repo_.CreatePromotion(ctx_, DB(), "FOR-" + customer, In("amount", 5, customer));
    ASSERT_FALSE(st);
    EXPECT_TRUE(Is(st.error(), ErrPromotionCustomerNotFound)) << customer;
  }
  // An unknown type has no error constant of its own; it comes back under the operation's prefix.
  auto bad_type = repo_.CreatePromotion(ctx_, DB(), "BAD", In("bogo", 5));
  ASSERT_FALSE(bad_type);
  EXPECT_TRUE(bad_type.error().message().starts_with("create promotion: ")) << bad_type.error();
  // The four refused creates (the duplicate, two customers, the bad type) left no row behind.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM promotions"), 1);
}

TEST_F(Promotions, EditsReportWhatChanged) {
  PromotionInput first = In("amount", 100, "c1");
  first.Description = "Spring";
  ASSERT_TRUE(repo_.CreatePromotion(ctx_, DB(), "SPRING", first));

  // CustomerID is empty here, but KeepCustomer makes the edit ignore it: c1 stays stored and
  // customer_id is absent from the changes, as is the equal description.
  PromotionInput keep = In("percent", 500);
  keep.Description = "Spring";
  keep.KeepCustomer = true;
  auto changes = repo_.UpdatePromotion(ctx_, DB(), "SPRING", keep);
  ASSERT_TRUE(changes) << changes.error();
  // The exact text can be compared because the changes are a std::map, which puts the field names
  // in alphabetical order.
  EXPECT_EQ(nlohmann::json(*changes).dump(),
            R"({"type":{"from":"amount","to":"percent"},"value":{"from":100,"to":500}})");
  EXPECT_EQ(Text("SELECT customer_id FROM promotions"), "c1");

  // Type and value stay those of the previous edit, so the customer and the description are the
  // two fields left to differ.
  PromotionInput clear = keep;
  clear.KeepCustomer = false;
  clear.Description = "";
  changes = repo_.UpdatePromotion(ctx_, DB(), " SPRING ", clear);
  ASSERT_TRUE(changes) << changes.error();
  EXPECT_EQ(nlohmann::json(*changes).dump(),
            R"({"customer_id":{"from":"c1","to":""},"description":{"from":"Spring","to":""}})");
  // In SQL a NULL joined with || makes the whole result NULL, hence a COALESCE for each column; a
  // stored empty text would show as nothing instead of "null".
  EXPECT_EQ(Text("SELECT COALESCE(customer_id, 'null') || COALESCE(description, 'null') FROM promotions"), "nullnull");
  EXPECT_TRUE(repo_.UpdatePromotion(ctx_, DB(), "SPRING", clear).value().empty()) << "an edit that changes nothing";

  auto gone = repo_.UpdatePromotion(ctx_, DB(), "NOPE", clear);
  ASSERT_FALSE(gone);
  EXPECT_TRUE(Is(gone.error(), ErrPromotionNotFound));
  // This edit would also turn the promotion into an amount of 1, so the row read below shows that
  // no part of it was kept.
  auto shell = repo_.UpdatePromotion(ctx_, DB(), "SPRING", In("amount", 1, "shell"));
  ASSERT_FALSE(shell);
  EXPECT_TRUE(Is(shell.error(), ErrPromotionCustomerNotFound));
  EXPECT_EQ(Text("SELECT type || value FROM promotions"), "percent500") << "a refused edit changes nothing";

  ASSERT_TRUE(repo_.SetPromotionActive(ctx_, DB(), "SPRING", false));
  ASSERT_TRUE(repo_.SetPromotionActive(ctx_, DB(), "SPRING", false)) << "the same state still matches";
  // The message repeats the code as it was passed, leading space included, hence the two spaces
  // after the colon.
  EXPECT_EQ(repo_.SetPromotionActive(ctx_, DB(), " GONE", true).error().message(),
            "set promotion active:  GONE not found");
}

// Created as B, A, C and listed as B, C, A: A sorts first by code but is switched off, and active
// codes come before that order applies.
TEST_F(Promotions, TheEditorsListShowsMissingCustomers) {
  ASSERT_TRUE(repo_.CreatePromotion(ctx_, DB(), "B", In("amount", 1, "c1")));
  ASSERT_TRUE(repo_.CreatePromotion(ctx_, DB(), "A", In("amount", 2)));
  ASSERT_TRUE(repo_.CreatePromotion(ctx_, DB(), "C", In("percent", 3, "c2")));
  ASSERT_TRUE(repo_.SetPromotionActive(ctx_, DB(), "A", false));
  // The row stays and C still names c2; the empty name alone makes the customer count as missing.
  Exec("UPDATE customers SET name = '' WHERE id = 'c2'");  // erased on the main till
  auto list = repo_.ListPromotionsForAdmin(ctx_, DB());
  ASSERT_TRUE(list) << list.error();
  ASSERT_EQ(list->size(), 3u);
  EXPECT_EQ((*list)[0], (PromotionAdmin{"B", "amount", 1, "", "", "", "c1", true, "Ann", false}));
  EXPECT_EQ((*list)[1].Code, "C");
  EXPECT_TRUE((*list)[1].CustomerMissing);
  // A names no customer, so its empty CustomerName does not set CustomerMissing.
  EXPECT_EQ((*list)[2], (PromotionAdmin{"A", "amount", 2, "", "", "", "", false, "", false}));
}

}  // namespace
}  // namespace cv::promotions
