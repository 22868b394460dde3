#pragma once
// The page layer's tests: a real database with three staff (cashier "ana"
// 1111, manager "max" 2222, admin "ada" 3333, each signed in), the program's
// own message catalogues and templates, and the real server on a loopback
// port serving a router behind panic recovery and sign-in.

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <functional>
#include <memory>
#include <regex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/audit/audit_repo.h"
#include "internal/auth/middleware.h"
#include "internal/auth/pin.h"
#include "internal/auth/quick_pin_test.h"
#include "internal/auth/router.h"
#include "internal/config/embedded_catalogue_test.h"
#include "internal/config/i18n.h"
#include "internal/db/db.h"
#include "internal/dbtest/fresh_db.h"
#include "internal/render/render.h"
#include "internal/l10n/translate.h"
#include "internal/pages/deps.h"
#include "internal/pages/device_services.h"
#include "internal/pages/fleet_services.h"
#include "internal/pages/plugin_services.h"
#include "internal/pages/sale_services.h"
#include "internal/pages/recover.h"
#include "internal/settings/store.h"
#include "platform/http/http.h"
#include "platform/http/mux.h"
#include "platform/http/testserver_test.h"
#include "platform/http/values.h"
#include "tests/support/eventually.h"

namespace cv::pages::testing {

// The fields of a form post, in the order sent; a name may repeat.
using Fields = std::vector<std::pair<std::string, std::string>>;

// What a fragment says: its markup's text with the tags taken out and every
// run of white space one blank.
std::string ShownText(std::string html);

// Each needle appears in text, in this order.
::testing::AssertionResult AppearInOrder(const std::string& text, const std::vector<std::string>& needles);

// The fixture's members are compiled once, in pages_fixture_testkit.cpp (the
// page test kit), rather than in every screen family's test program. That file
// also registers the SQL function FillTheDiskFor uses: a disk that fills up,
// failing as SQLite does when it cannot grow the file, known to every
// connection.
class PagesTest : public ::testing::Test {
 protected:
  PagesTest();
  ~PagesTest() override;
  void SetUp() override;
  void TearDown() override;

  std::string AddUser(std::string_view name, std::string_view role, std::string_view pin);

  // A new session of the PIN's user.
  std::string SignIn(std::string_view pin);

  // Serves the router behind recovery and sign-in; register routes first.
  void Serve();
  std::string URL(std::string_view path) const { return server_->url(path); }
  std::string Origin() const { return "http://127.0.0.1:" + std::to_string(server_->port()); }
  static std::string Cookie(const std::string& token) { return "Cookie: cv_session=" + token; }
  // The token of the session cookie the answer set, with the attributes of a
  // signed-in session; "" when it set none or set it otherwise.
  static std::string SessionToken(const http::testing::CurlResult& res);

  // A form post as a browser sends it, signed in with token ("" for none).
  http::testing::CurlResult PostForm(const std::string& path, const std::string& token, const Fields& fields,
                                     std::vector<std::string> headers = {});
  http::testing::CurlResult Get(const std::string& path, const std::string& token,
                                std::vector<std::string> headers = {});
  // The receipt printer in the given mode at addr, printing cp858; needs deps_.Settings.
  void SetPrinter(std::string_view mode, std::string_view addr);
  // From now on every insert into or update of the table fails as on a full disk.
  void FillTheDiskFor(std::string_view table);
  // The answer of a write the full disk stopped: 507 with the storage text in
  // English, as plain text or, for json, as the envelope with "storage_full".
  static ::testing::AssertionResult RefusedForTheDisk(const http::testing::CurlResult& res, bool json);
  // The part of body from the first `from` up to the next `to` after it
  // (one tile, one form); "" when `from` is not there.
  static std::string Between(const std::string& body, std::string_view from, std::string_view to);
  // The audit rows of the action, newest first.
  std::vector<audit::AuditEntry> AuditRows(std::string_view action);

  Context ctx_;
  std::unique_ptr<dbtest::FreshDB> fx_ = dbtest::FreshDB::MustMake();
  Deps deps_;
  // The start's records beside Deps, for the routes that ask for them.
  DeviceServices devices_;
  PluginServices plugins_;
  FleetServices links_;
  SaleServices sale_services_;
  auth::Router router_;
  std::unique_ptr<http::testing::TestServer> server_;
  http::testing::CurlClient client_;
  std::string cashier_, manager_, admin_;
  std::string cashier_token_, manager_token_, admin_token_;
};

}  // namespace cv::pages::testing
