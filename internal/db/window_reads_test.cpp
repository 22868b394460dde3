#include "internal/db/window_reads.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

#include "internal/db/backups.h"
#include "internal/db/db.h"
#include "internal/db/restore_internal.h"
#include "internal/db/schema_check.h"
#include "internal/dbtest/fresh_db.h"
#include "tests/support/files.h"

namespace cv::db {
namespace {

using ::testing::HasSubstr;

constexpr int64_t kPage = 4096;

// A till database of several mapping spans: rows of about 2 KB in the audit
// log, each in a leaf page of its own table (no overflow pages).
class WindowReads : public ::testing::Test {
 protected:
  void SetUp() override {
    auto fx = dbtest::FreshDB::MustMake();
    ASSERT_TRUE(fx->db().Exec(Context(),
                              "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 3000) "
                              "INSERT INTO audit_log (id, entity_type, entity_id, action, data_json) "
                              "SELECT 'row-' || i, 'test', i, 'bulk', hex(randomblob(1000)) FROM n"));
    fx->Close();
    good_ = testsupport::ReadFile(fx->path());
    ASSERT_GT(static_cast<int64_t>(good_.size()), 4 * windowReadsSpan);
    ASSERT_EQ(good_.size() % kPage, 0u);
  }
  std::string Write(const std::string& bytes) {
    std::string p = dir_.Join(std::to_string(n_++) + ".db");
    std::ofstream(p, std::ios::binary) << bytes;
    return p;
  }
  // Every row's first bytes, through a connection opened by uri (or plainly).
  std::string Rows(const std::string& path, std::string uri) {
    auto d = uri.empty() ? openBackupReadOnly(path) : openBackupReadOnlyURI(path, std::move(uri));
    EXPECT_TRUE(d) << d.error().message();
    if (!d) return "";
    auto got = (*d)->QueryRow(Context(), "SELECT group_concat(substr(data_json, 1, 12), ',') FROM "
                                         "(SELECT data_json FROM audit_log ORDER BY id)")
                   .Get<std::string>();
    (*d)->Close();
    EXPECT_TRUE(got) << got.error().message();
    return got ? *got : "";
  }

  dbtest::TempDir dir_;
  std::string good_;
  int n_ = 0;
};

TEST_F(WindowReads, ReadTheSameRowsAsPlainReads) {
  const std::string p = Write(good_);
  const std::string plain = Rows(p, "");
  EXPECT_FALSE(plain.empty());
  EXPECT_EQ(Rows(p, WindowReadsURI(p)), plain);
  EXPECT_TRUE(checkCandidateSchema(p));
}

// The check reads through the window; a spoilt page header in any span of
// the file, first to last, is found.
TEST_F(WindowReads, TheCandidateCheckFindsADamagedPageInAnySpan) {
  const int64_t pages = static_cast<int64_t>(good_.size()) / kPage;
  const struct {
    const char* name;
    int64_t page;  // from 0
  } cases[] = {
      {"in the first span", windowReadsSpan / kPage / 2},
      {"first of the second span", windowReadsSpan / kPage},
      {"in a middle span", 3 * windowReadsSpan / kPage + 5},
      {"the last page", pages - 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string bytes = good_;
    std::fill_n(bytes.begin() + c.page * kPage, 16, '\xff');
    auto st = checkCandidateSchema(Write(bytes));
    ASSERT_FALSE(st);
    EXPECT_TRUE(Is(st.error(), ErrNotABackup));
    EXPECT_THAT(st.error().message(), HasSubstr("integrity check"));
  }
}

TEST_F(WindowReads, RefuseWrites) {
  const std::string p = Write(good_);
  auto d = openBackupReadOnlyURI(p, WindowReadsURI(p));
  ASSERT_TRUE(d) << d.error().message();
  EXPECT_FALSE((*d)->Exec(Context(), "DELETE FROM audit_log"));
  (*d)->Close();
  EXPECT_EQ(testsupport::ReadFile(p), good_);
}

}  // namespace
}  // namespace cv::db
