#pragma once
// The settings routes' tests: the page fixture with a settings store, form
// posts from the till's own pages, the stored value of a key and the audit
// rows a change wrote.

#include <algorithm>
#include <array>
#include <functional>
#include <thread>

#include <nlohmann/json.hpp>

#include "internal/pages/pages_fixture_test.h"
#include "internal/settings/store.h"

namespace cv::pages::testing {

class SettingsTest : public PagesTest {
 protected:
  void SetUp() override {
    PagesTest::SetUp();
    deps_.Settings = std::make_shared<settings::Store>(fx_->db());
  }
  http::testing::CurlResult Post(const std::string& path, const std::string& token, const Fields& fields) {
    return PostForm(path, token, fields, {"Origin: " + Origin()});
  }
  // The same from a client of its own, for posts from several threads at once.
  http::testing::CurlResult PostAlone(const std::string& path, const std::string& token, const std::string& field,
                                      const std::string& value) {
    http::testing::CurlClient own;
    http::Values form;
    form.Add(field, value);
    return own.Do("POST", URL(path), form.Encode(),
                  {Cookie(token), "Origin: " + Origin(), "Content-Type: application/x-www-form-urlencoded"});
  }
  // Two saves posted from two threads at once, each answered 204.
  void PostBothAtOnce(const std::string& token, const std::array<std::string, 3>& a,
                      const std::array<std::string, 3>& b) {
    auto post = [&](const std::array<std::string, 3>& save) {
      auto res = PostAlone(save[0], token, save[1], save[2]);
      EXPECT_EQ(res.status, 204) << save[0] << ": " << res.body;
    };
    std::thread first(post, std::cref(a));
    std::thread second(post, std::cref(b));
    first.join();
    second.join();
  }
  std::string Stored(std::string_view key) {
    auto v = deps_.Settings->Get(ctx_, key);
    return v && *v ? **v : "<absent>";
  }
  void Store(std::string_view key, std::string_view value) { ASSERT_TRUE(deps_.Settings->Set(ctx_, key, value)); }
  // Whether a row of the action has exactly these details (rows of one
  // second come in no fixed order).
  bool Audited(std::string_view action, std::string_view details) {
    auto want = nlohmann::json::parse(details);
    auto rows = AuditRows(action);
    return std::any_of(rows.begin(), rows.end(),
                       [&](const auto& row) { return nlohmann::json::parse(row.DataJSON) == want; });
  }
  // The rows of the action written since before.
  std::vector<audit::AuditEntry> NewRows(std::string_view action, const std::vector<audit::AuditEntry>& before) {
    std::vector<audit::AuditEntry> out;
    for (auto& row : AuditRows(action)) {
      if (std::none_of(before.begin(), before.end(), [&](const auto& b) { return b.ID == row.ID; })) {
        out.push_back(row);
      }
    }
    return out;
  }
};

}  // namespace cv::pages::testing
