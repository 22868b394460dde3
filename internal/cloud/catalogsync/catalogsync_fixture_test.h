#pragma once
// The catalogue sync's tests: a fresh migrated database of a main till whose
// catalogue the cloud masters, a fake cloud on 127.0.0.1 whose catalogue
// feed the pull reads through the real HTTP fetcher, and short ways to make
// rows and read the catalogue back.

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "internal/cloud/catalogsync/catalogpull_internal.h"
#include "internal/db/db.h"
#include "internal/dbtest/fresh_db.h"
#include "internal/dbtest/log_capture.h"
#include "internal/netaccess/http.h"
#include "tests/support/fake_cloud.h"

namespace cv::catalogpull {

// A cloud id made from a number: "00000000-0000-4000-8000-<n, 12 digits>".
inline std::string U(int n) {
  char b[40];
  std::snprintf(b, sizeof b, "00000000-0000-4000-8000-%012d", n);
  return b;
}

inline Row R(std::string kind, std::string id, int64_t version, const json& data, bool deleted = false) {
  return {std::move(kind), std::move(id), version, deleted, data.is_null() ? "" : data.dump()};
}

class CatalogSyncTest : public ::testing::Test {
 protected:
  void SetUp() override { Put("entitlement.catalog_master", "cloud"); }

  db::DB& DB() { return fx_->db(); }
  template <class... A>
  void Exec(std::string_view sql, const A&... args) {
    auto r = DB().Exec(ctx_, sql, args...);
    ASSERT_TRUE(r) << sql << ": " << r.error();
  }
  // The single value of a query as text; "(null)" for NULL, "(no row)" without one.
  template <class... A>
  std::string Text(std::string_view sql, const A&... args) {
    std::optional<std::string> v;
    auto st = DB().QueryRow(ctx_, sql, args...).Scan(v);
    if (!st) return "(no row)";
    return v.value_or("(null)");
  }
  template <class... A>
  int64_t Count(std::string_view sql, const A&... args) {
    return DB().QueryRow(ctx_, sql, args...).template Get<int64_t>().value_or(-1);
  }
  void Put(std::string_view key, std::string_view value) {
    Exec("INSERT INTO settings (key, value) VALUES (?, ?) ON CONFLICT(key) DO UPDATE SET value = excluded.value",
         key, value);
  }
  std::string Setting(std::string_view key) { return Text("SELECT value FROM settings WHERE key = ?", key); }

  // The feed rows the fake cloud serves.
  void Feed(const Row& r) {
    json data = r.Data.empty() ? json() : json::parse(r.Data);
    cloud_.AddCatalogRow({{"kind", r.Kind}, {"cloud_id", r.CloudID}, {"version", r.Version}, {"deleted", r.Deleted},
                          {"data", data}});
  }
  Fetcher fetcher() {
    return NewHTTPFetcher(netaccess::NewClient(std::chrono::seconds(30)), cloud_.Base() + "/", "store-1", "tok-1");
  }
  Poster poster() {
    return NewHTTPPoster(netaccess::NewClient(std::chrono::seconds(30)), cloud_.Base(), "store-1", "tok-1");
  }
  PullResult Pull(Status* st_out = nullptr) {
    PullResult res;
    Status st = catalogpull::Run(ctx_, DB(), fetcher(), opt_, res);
    if (st_out) {
      *st_out = st;
    } else {
      EXPECT_TRUE(st) << st.error();
    }
    return res;
  }
  PushResult PushNow(Status* st_out = nullptr) {
    PushResult res;
    Status st = Push(ctx_, DB(), poster(), opt_, res);
    if (st_out) {
      *st_out = st;
    } else {
      EXPECT_TRUE(st) << st.error();
    }
    return res;
  }
  std::string Failure(std::string_view kind, std::string_view cloud_id) {
    return Text("SELECT reason FROM cloud_apply_failures WHERE entity = ? AND cloud_id = ?", kind, cloud_id);
  }
  int64_t Marks() { return Count("SELECT COUNT(*) FROM cloud_outbox"); }

  Context ctx_;
  std::unique_ptr<dbtest::FreshDB> fx_ = dbtest::FreshDB::MustMake();
  testsupport::FakeCloud cloud_;
  Options opt_;
};

}  // namespace cv::catalogpull
