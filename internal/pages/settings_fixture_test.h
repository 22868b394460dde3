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
  void SetUp() override;
  http::testing::CurlResult Post(const std::string& path, const std::string& token, const Fields& fields);
  // The same from a client of its own, for posts from several threads at once.
  http::testing::CurlResult PostAlone(const std::string& path, const std::string& token, const std::string& field,
                                      const std::string& value);
  // Two saves posted from two threads at once, each answered 204.
  void PostBothAtOnce(const std::string& token, const std::array<std::string, 3>& a,
                      const std::array<std::string, 3>& b);
  std::string Stored(std::string_view key);
  void Store(std::string_view key, std::string_view value);
  // Whether a row of the action has exactly these details (rows of one
  // second come in no fixed order).
  bool Audited(std::string_view action, std::string_view details);
  // The rows of the action written since before.
  std::vector<audit::AuditEntry> NewRows(std::string_view action, const std::vector<audit::AuditEntry>& before);
};

}  // namespace cv::pages::testing
