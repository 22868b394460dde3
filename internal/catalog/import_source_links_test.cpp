#include "internal/catalog/import_source_links.h"

#include <gtest/gtest.h>

#include "internal/catalog/catalog_fixture_test.h"
#include "internal/clock/clock.h"

namespace cv::catalog {
namespace {

using Names = std::map<std::string, std::vector<std::string>>;

class ImportSourceLinks : public CatalogTest {
 protected:
  void Link(const std::string& source, const std::string& ext, const std::string& local) {
    auto tx = DB().Begin(ctx_);
    ASSERT_TRUE(tx) << tx.error();
    ASSERT_TRUE(links_.Upsert(ctx_, *tx, source, "items", ext, local));
    ASSERT_TRUE(tx->Commit());
  }
  // An item with a fixed id, so that the id order is the test's.
  void ItemAs(const std::string& id, const std::string& name) {
    Exec("INSERT INTO items (id, name, base_price, unit, is_active) VALUES (?, ?, 100, 'each', 1)", id, name);
  }
  Names Siblings(std::string_view family, std::string_view source, std::string_view earlier) {
    auto got = links_.SiblingItemsByName(ctx_, DB(), family, source, earlier);
    EXPECT_TRUE(got) << got.error();
    return got.value_or(Names{});
  }
  ImportSourceLinkRepo links_;
};

TEST_F(ImportSourceLinks, LookUpBothWaysAndMoveALink) {
  auto none = links_.LocalID(ctx_, DB(), "acme#shop", "items", "A1");
  ASSERT_TRUE(none) << none.error();
  EXPECT_FALSE(*none);

  clock::ScopedPin pin(Time(std::chrono::seconds(1767225600)));  // 2026-01-01
  Link("acme#shop", "B2", "item-1");
  Link("acme#shop", "A1", "item-1");
  Link("other#shop", "A0", "item-1");
  EXPECT_EQ(links_.LocalID(ctx_, DB(), "acme#shop", "items", "B2").value(), "item-1");
  // The smallest external id of this source, never another source's.
  EXPECT_EQ(links_.ExternalIDFor(ctx_, DB(), "acme#shop", "items", "item-1").value(), "A1");
  EXPECT_FALSE(links_.ExternalIDFor(ctx_, DB(), "acme#shop", "customer", "item-1").value());

  // A customer link's marks stay when the key is written again.
  Exec("UPDATE import_source_links SET baseline_hash = 'h', erased_at = '2025-01-01T00:00:00Z' "
       "WHERE external_id = 'B2'");
  pin.Advance(std::chrono::hours(1));
  Link("acme#shop", "B2", "item-2");
  EXPECT_EQ(Text("SELECT local_id || ' ' || updated_at || ' ' || baseline_hash || ' ' || erased_at "
                 "FROM import_source_links WHERE external_id = 'B2'"),
            "item-2 2026-01-01T01:00:00Z h 2025-01-01T00:00:00Z");
}

TEST_F(ImportSourceLinks, EveryFieldIsRequiredInsideATransaction) {
  auto tx = DB().Begin(ctx_);
  ASSERT_TRUE(tx);
  for (auto [source, ext, local] : {std::tuple{"", "A1", "item-1"}, {"acme#shop", "", "item-1"}, {"acme#shop", "A1", ""}}) {
    auto st = links_.Upsert(ctx_, *tx, source, "items", ext, local);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), "import link: every field is required");
  }
  ASSERT_TRUE(tx->Commit());
  EXPECT_EQ(Int("SELECT COUNT(*) FROM import_source_links"), 0);
  // On the pool the link would commit on its own, apart from its item.
  EXPECT_FALSE(links_.Upsert(ctx_, DB(), "acme#shop", "items", "A1", "item-1"));
}

TEST_F(ImportSourceLinks, SiblingsAreTheFamilysOtherInstances) {
  ItemAs("i1", "Cola");
  ItemAs("i2", "Cola");
  ItemAs("i3", "Tea");
  ItemAs("i4", "Both");
  ItemAs("i5", "Prefix only");
  ItemAs("i6", "Family alone");
  Link("acme#sheet", "c2", "i2");
  Link("acme#web", "c1", "i1");
  Link("acme#web", "t", "i3");
  Link("acme#web", "b", "i4");
  Link("acme#shop", "b", "i4");  // linked under the source itself: no candidate
  Link("acmex#shop", "p", "i5");
  Link("acme", "f", "i6");

  EXPECT_EQ(Siblings("acme", "acme#shop", ""),
            (Names{{"Cola", {"i1", "i2"}}, {"Tea", {"i3"}}}));
  // The family's bare id is a sibling only as the earlier source.
  EXPECT_EQ(Siblings("acme", "acme#shop", "acme"),
            (Names{{"Cola", {"i1", "i2"}}, {"Family alone", {"i6"}}, {"Tea", {"i3"}}}));
  EXPECT_EQ(Siblings("", "shop", "acme"), (Names{{"Family alone", {"i6"}}}));
  EXPECT_EQ(Siblings("", "acme#shop", ""), Names{});
}

}  // namespace
}  // namespace cv::catalog
