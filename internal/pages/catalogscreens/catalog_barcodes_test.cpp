/*
 * Tests the product look-up, the picture it brings to a new item, and the barcode writes, through
 * the real routes and the test database. The look-up client speaks HTTPS to a fake on loopback
 * that answers under the names of the public databases, so no request leaves the machine. A case
 * sets a reply per host, sends a request as manager or cashier, and checks the response together
 * with the rows and files left behind. Stalled hosts, full disks and refused pictures are arranged
 * in the same way.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <map>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "internal/catalog/catalog_repo.h"
#include "internal/imaging/imaging.h"
#include "internal/lookup/lookup.h"
#include "internal/netaccess/curl.h"
#include "internal/netaccess/host_deadline_test.h"
#include "internal/pages/catalogscreens/catalog_page.h"
#include "internal/pages/catalogscreens/catalog_variants.h"
#include "internal/pages/pages_fixture_test.h"
#include "internal/paths/paths.h"
#include "internal/settings/settings_repo.h"
#include "internal/settings/store.h"
#include "tests/support/eventually.h"
#include "tests/support/files.h"
#include "tests/support/loopback_https.h"

namespace cv::pages::catalogscreens {
namespace {

using testing::Fields;
using Reply = testsupport::LoopbackHTTPS::Reply;
using FakeRequest = testsupport::LoopbackHTTPS::Request;

// The order matters: the first three are matched by index with the default look-up sources, and
// the fourth is the image host that cases address as kHosts[3].
constexpr const char* kHosts[] = {"world.openfoodfacts.org", "world.openproductsfacts.org",
                                  "world.openbeautyfacts.org", "images.openfoodfacts.org"};

// The catalogue routes with the product look-up pointed at an HTTPS fake of
// the three databases and their image host, on loopback under their names.
class CatalogBarcodesTest : public testing::PagesTest {
 protected:
  void SetUp() override {
    PagesTest::SetUp();
    // Pictures are written below the data directory, so it is pointed at the temporary folder
    // before any route can save one.
    paths::SetDataDir(tmp_.path());
    fake_ = std::make_unique<testsupport::LoopbackHTTPS>(
        std::vector<std::string>(std::begin(kHosts), std::end(kHosts)), tmp_.path() + "/ca.pem",
        [this](const FakeRequest& req) {
          // The handler holds mu_ while the reply function runs, so such a function must not call
          // answer(), which takes the same non-recursive mutex.
          std::lock_guard lock(mu_);
          // The Host header carries the fake's port, which is cut off to match the plain names in
          // the map; without a colon the whole name is kept. A host with no reply set answers 404.
          auto it = answers_.find(req.host.substr(0, req.host.find(':')));
          return it == answers_.end() ? Reply{404} : it->second(req);
        });
    // The client trusts the certificate authority written by the fake, so the TLS check stays on
    // in these tests.
    netaccess::CurlOptions curl{.CAFile = tmp_.path() + "/ca.pem"};
    std::vector<lookup::Source> sources = lookup::DefaultSources();
    // Each entry has curl's form host:port:address, which sends that name to loopback while the
    // URL and the certificate check still use the real name.
    for (const char* h : kHosts) curl.Resolve.push_back(fmt::format("{}:{}:127.0.0.1", h, fake_->port()));
    for (size_t i = 0; i < sources.size(); ++i) sources[i].BaseURL = base(kHosts[i]);
    // Only the host a case stalls runs into a deadline; every other answer
    // has a limit no busy machine reaches.
    short_deadline_ = std::make_shared<netaccess::testing::HostDeadline>(netaccess::NewCurlTransport(curl),
                                                                         std::chrono::seconds(2));
    auto client = std::make_shared<const lookup::Client>(
        lookup::ClientOptions{.Sources = sources, .Timeout = testsupport::kHangLimit, .Transport = short_deadline_});
    deps_.Settings = std::make_shared<settings::Store>(fx_->db());
    // The same client serves item creation and the look-up route, so both reach the fake.
    registerCatalogWrites(router_, deps_, client);
    registerCatalogBarcodes(router_, deps_, plugins_, client);
    registerCatalogVariants(router_, deps_, plugins_);
    Serve();
  }
  void TearDown() override {
    // The base fixture goes first, while the fake its routes talk to still exists. The data
    // directory is not part of the fixture object, so it is reset by hand for the tests that
    // follow.
    PagesTest::TearDown();
    fake_.reset();
    paths::SetDataDir("");
  }

  std::string base(const char* host) const { return fmt::format("https://{}:{}", host, fake_->port()); }
  void answer(const char* host, std::function<Reply(const FakeRequest&)> f) {
    // Replies may be changed while the fake is serving, so the map is only touched under the lock.
    // A later reply for a host replaces the earlier one.
    std::lock_guard lock(mu_);
    answers_[host] = std::move(f);
  }
  void answer(const char* host, Reply r) {
    answer(host, [r](const FakeRequest&) { return r; });
  }
  void answerAll(Reply r) {
    for (const char* h : kHosts) answer(h, r);
  }
  // The fallbacks "?" and -1 make a failed or empty query differ from the values the cases expect,
  // instead of ending the test.
  std::string Text(const std::string& sql) { return fx_->db().QueryRow(ctx_, sql).Get<std::string>().value_or("?"); }
  int64_t Int(const std::string& sql) { return fx_->db().QueryRow(ctx_, sql).Get<int64_t>().value_or(-1); }
  std::string MakeItem(std::string name) {
    auto id = catalog::CatalogRepo().CreateItem(ctx_, fx_->db(), {.Name = std::move(name), .IsActive = true});
    EXPECT_TRUE(id);
    return id ? *id : "";
  }

  testsupport::TempDir tmp_{"catalog-barcodes"};
  // Members are destroyed in reverse order, so the mutex and the map the fake's handler uses must
  // be declared before the fake, and the folder with its certificate before them all.
  std::mutex mu_;
  std::map<std::string, std::function<Reply(const FakeRequest&)>> answers_;
  std::unique_ptr<testsupport::LoopbackHTTPS> fake_;
  std::shared_ptr<netaccess::testing::HostDeadline> short_deadline_;
};

// Builds a reply in the shape of the product databases: status 1 means the product was found, and
// status 0 comes with HTTP 200 yet still means there is none.
std::string productJSON(int status, std::string_view name, std::string_view image = "") {
  return nlohmann::json{{"status", status},
                        {"product",
                         {{"product_name", name},
                          {"generic_name", "Black tea"},
                          {"brands", "Leafy"},
                          {"quantity", "250 g"},
                          {"image_front_url", image}}}}
      .dump();
}

TEST_F(CatalogBarcodesTest, LookUpAnswersAndLeavesItsTrace) {
  struct Case {
    std::string name, barcode;
    std::function<void()> arrange;
    int status;
    std::string error;        // the envelope's error, empty for none
    std::string audit_found;  // the audit row's "found" and "source", empty: no row
  } cases[] = {
      {"five digits", "12345", [] {}, 400, "barcode must be 6-14 digits", ""},
      {"fifteen digits", "123456789012345", [] {}, 400, "barcode must be 6-14 digits", ""},
      {"a letter", "12345a7", [] {}, 400, "barcode must be 6-14 digits", ""},
      {"found, spaces trimmed", "  5012345678900 ",
       [&] {
         // The first database does not know the code and the second does, so the answer must name
         // the second as its source. The spaces around the code are gone from the returned
         // barcode.
         answer(kHosts[0], Reply{404});
         answer(kHosts[1], Reply{200, productJSON(1, "Breakfast tea")});
       },
       200, "", R"({"found":true,"source":"Open Products Facts"})"},
      {"not found, timeout and status 0", "4006381333931",
       [&] {
         // Three ways of having no product: a 404, a timeout and a status of 0. One silent host
         // among others that did answer leaves the result at "not found"; only the next case, with
         // 503 from all of them, becomes 502.
         answer(kHosts[0], Reply{404});
         // Held until the fake stops: only its own deadline ends the request.
         answer(kHosts[1], Reply{.status = 200, .body = productJSON(1, "Late"), .stall = testsupport::kHangLimit});
         short_deadline_->Set(kHosts[1]);
         answer(kHosts[2], Reply{200, productJSON(0, "")});
       },
       404, "barcode not found in product databases", R"({"found":false,"source":""})"},
      {"all down", "4006381333931", [&] { answerAll(Reply{503}); }, 502, "product databases unreachable",
       R"({"found":false,"source":""})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The audit checks below read the table as if it held one row, so rows of the previous case
    // have to go first.
    ASSERT_TRUE(fx_->db().Exec(ctx_, "DELETE FROM audit_log"));
    // Every host starts at 404 and arrange() then overrides some, so the replies of one case do
    // not leak into the next.
    answerAll(Reply{404});
    short_deadline_->Set("");
    c.arrange();
    // The code is escaped because one case contains spaces, which have to reach the handler for
    // its trimming to be tested.
    auto res = Get("/api/catalog/lookup?barcode=" + http::QueryEscape(c.barcode), manager_token_);
    EXPECT_EQ(res.status, c.status) << res.body;
    EXPECT_EQ(res.Header("Content-Type"), "application/json");
    // With exceptions turned off a malformed body gives a discarded value, which fails the object
    // check and prints the body instead of throwing.
    auto body = nlohmann::json::parse(res.body, nullptr, false);
    ASSERT_TRUE(body.is_object()) << res.body;
    // Checked on the raw text, since the parsed object no longer tells which key came first.
    EXPECT_EQ(res.body.substr(0, 8), R"({"data":)");
    if (c.error.empty()) {
      EXPECT_TRUE(body["error"].is_null());
      EXPECT_EQ(body["data"]["name"], "Breakfast tea");
      EXPECT_EQ(body["data"]["barcode"], "5012345678900");
      EXPECT_EQ(body["data"]["source"], "Open Products Facts");
    } else {
      EXPECT_EQ(body["error"], c.error);
      EXPECT_TRUE(body["data"].is_null());
    }
    // A code refused for its format never reaches the databases and leaves no trace, whereas
    // misses and outages do.
    if (c.audit_found.empty()) {
      EXPECT_EQ(Int("SELECT COUNT(*) FROM audit_log"), 0);
    } else {
      EXPECT_EQ(Text("SELECT data_json FROM audit_log WHERE action = 'barcode_lookup' AND entity_type = 'catalog'"),
                c.audit_found);
      EXPECT_EQ(Text("SELECT actor_id FROM audit_log"), manager_);
    }
  }
  // A cashier may not ask.
  EXPECT_EQ(Get("/api/catalog/lookup?barcode=123456", cashier_token_).status, 403);
}

TEST_F(CatalogBarcodesTest, ANewItemGetsTheLookedUpPictureOrNone) {
  // The picture is 800 by 400 pixels at four bytes each, written as a real PNG so that the route
  // has something it can decode.
  imaging::Image img{800, 400, std::vector<uint8_t>(800 * 400 * 4, 180)};
  ASSERT_TRUE(imaging::WriteThumbPNG(img, tmp_.path() + "/src.png"));
  const std::string png = testsupport::ReadFile(tmp_.path() + "/src.png");
  answer(kHosts[3], [png](const FakeRequest& req) {
    // Six million bytes is more than the look-up accepts for a picture, so this reply must end
    // without a photo.
    if (req.target == "/big.jpg") return Reply{200, std::string(6'000'000, 'j')};
    if (req.target == "/moved.png") return Reply{302, "", {{"Location", "https://127.0.0.1/inner.png"}}};
    return Reply{200, png};
  });
  const std::string images = base(kHosts[3]);
  // One good picture is followed by four refusals: too large, redirected, plain http on the right
  // host, and https on a host that is not the databases' own.
  struct Case {
    std::string name, url;
    bool photo;
  } cases[] = {
      {"Tea", images + "/front.png", true},
      {"Coffee", images + "/big.jpg", false},
      {"Cocoa", images + "/moved.png", false},
      {"Juice", "http://images.openfoodfacts.org/front.png", false},
      {"Soda", "https://images.example.com/front.png", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto res = PostForm("/api/catalog/item", manager_token_, {{"name", c.name}, {"price", "250"}, {"imageUrl", c.url}});
    // The item is created with 200 in each case: a picture that cannot be had does not hold up the
    // item.
    ASSERT_EQ(res.status, 200) << res.body;
    std::string id = Text("SELECT id FROM items WHERE name = '" + c.name + "'");
    const auto folder = std::filesystem::path(tmp_.path()) / "public/assets/items" / id;
    if (c.photo) {
      EXPECT_TRUE(std::filesystem::exists(folder / "thumb.png"));
      EXPECT_EQ(Text("SELECT path FROM item_images WHERE item_id = '" + id + "'"),
                "/public/assets/items/" + id + "/thumb.png");
    } else {
      // Neither a photo nor a temporary file of one is left behind.
      EXPECT_TRUE(!std::filesystem::exists(folder) || std::filesystem::is_empty(folder)) << folder;
      EXPECT_EQ(Int("SELECT COUNT(*) FROM item_images WHERE item_id = '" + id + "'"), 0);
    }
  }
  // Only the databases' image host was ever asked, and it never followed the redirect.
  for (const auto& req : fake_->requests()) EXPECT_TRUE(req.host.starts_with(kHosts[3])) << req.host;
}

TEST_F(CatalogBarcodesTest, BarcodeWritesRefuseAndAnswerWhereTheOperatorWorks) {
  // Both types are enabled because a code starting with 02 can be read either as a plain EAN-13 or
  // as a label with a price in it.
  ASSERT_TRUE(settings::SettingsRepo(fx_->db())
                  .Set(ctx_, fx_->db(), "barcode_enabled_symbologies", R"(["EAN13","EAN13_PRICE_PREFIX02"])"));
  const std::string tea = MakeItem("Tea");
  const std::string milk = MakeItem("Milk");
  // Joins the code and its type in one string, so a single comparison shows that the right code
  // was kept under the right type. It expects one code per item.
  auto stored = [&](std::string_view item) {
    return Text(fmt::format("SELECT barcode || ' ' || barcode_type FROM item_barcodes WHERE item_id = '{}'", item));
  };

  // The path is registered for POST alone, so a GET gets 405.
  EXPECT_EQ(Get("/api/catalog/barcode", manager_token_).status, 405);
  EXPECT_EQ(PostForm("/api/catalog/barcode", cashier_token_, {{"barcode", "0212345002506"}, {"itemId", tea}}).status,
            403);
  // A code of spaces is trimmed to nothing and refused like a missing one.
  auto empty = PostForm("/api/catalog/barcode", manager_token_, {{"barcode", "  "}, {"itemId", tea}});
  EXPECT_EQ(empty.status, 400);
  EXPECT_EQ(empty.body, "barcode required\n");

  // A ticked plain-barcode box keeps a valid EAN-13 whole, though a price label would match it.
  auto plain = PostForm("/api/catalog/barcode", manager_token_,
                        {{"barcode", "0212345002506"}, {"itemId", tea}, {"forcePlainBarcode", "on"}});
  ASSERT_EQ(plain.status, 200) << plain.body;
  // The digits of 0212345002506 weigh 44, so the check digit is 6 and the code is valid; it is
  // stored unchanged. No panel was posted, so the answer is the item's row.
  EXPECT_EQ(stored(tea), "0212345002506 EAN13");
  EXPECT_NE(plain.body.find("catalog-row-" + tea), std::string::npos) << plain.body;

  // With a wrong check digit the box is ignored and the enabled types decide.
  auto typed = PostForm("/api/catalog/barcode", manager_token_,
                        {{"barcode", "0299999002507"}, {"itemId", milk}, {"forcePlainBarcode", "1"}});
  // For 0299999002507 the sum is 98, which calls for 2 where the code has 7. Neither type accepts
  // it, and the one stored row is still Tea's.
  ASSERT_EQ(typed.status, 400) << typed.body;
  EXPECT_EQ(Int("SELECT COUNT(*) FROM item_barcodes"), 1);
  auto label = PostForm("/api/catalog/barcode", manager_token_,
                        {{"barcode", "0277777002500"}, {"itemId", milk}, {"panelItem", milk}});
  ASSERT_EQ(label.status, 200) << label.body;
  // The sum for 0277777002500 is 80 and the check digit 0 fits. Without the box it is taken as a
  // price label: the first seven digits stay and the last six become zeros, so labels with other
  // prices match the same item.
  EXPECT_EQ(stored(milk), "0277777000000 EAN13_PRICE_PREFIX02");
  // The posted panelItem brings back the variants panel in place of the row.
  EXPECT_NE(label.body.find("id=\"catalog-variants\""), std::string::npos) << label.body;

  // A code another item holds is refused in words naming that item.
  auto taken = PostForm("/api/catalog/barcode", manager_token_,
                        {{"barcode", "0212345002506"}, {"itemId", milk}, {"forcePlainBarcode", "on"}});
  EXPECT_EQ(taken.status, 400);
  EXPECT_NE(taken.body.find("Tea"), std::string::npos) << taken.body;

  // Deleting answers the owner's card, found before the code went.
  auto gone = PostForm("/api/catalog/barcode/delete", manager_token_, {{"barcode", " 0212345002506 "}});
  ASSERT_EQ(gone.status, 200) << gone.body;
  EXPECT_EQ(Int(fmt::format("SELECT COUNT(*) FROM item_barcodes WHERE item_id = '{}'", tea)), 0);
  EXPECT_NE(gone.body.find("catalog-row-" + tea), std::string::npos) << gone.body;
  // The delete route has the same two refusals as the attach route: 400 for an empty code and 403
  // for a cashier.
  EXPECT_EQ(PostForm("/api/catalog/barcode/delete", manager_token_, {{"barcode", ""}}).status, 400);
  EXPECT_EQ(PostForm("/api/catalog/barcode/delete", cashier_token_, {{"barcode", "0277777002500"}}).status, 403);
}

// A code the full disk cannot attach is refused 507 with the storage text,
// not "The barcode could not be attached" as if the code were wrong.
TEST_F(CatalogBarcodesTest, AFullDiskIsNamedAsTheStorageFailing) {
  const std::string tea = MakeItem("Tea");
  // The table stays blocked for the rest of the case, so the new item further down meets the same
  // failure.
  FillTheDiskFor("item_barcodes");
  auto res = PostForm("/api/catalog/barcode", manager_token_,
                      {{"barcode", "4006381333931"}, {"itemId", tea}, {"forcePlainBarcode", "on"}});
  EXPECT_TRUE(RefusedForTheDisk(res, false));
  EXPECT_EQ(Int("SELECT COUNT(*) FROM item_barcodes"), 0);

  // A new item stands without the code the full disk refused, and says why:
  // the storage, never the code.
  auto made = PostForm("/api/catalog/item", manager_token_,
                       {{"name", "Coffee"}, {"price", "250"}, {"barcode", "4006381333931"}, {"forcePlainBarcode", "on"}});
  // The status is 507 although the item was made, so the caller learns that part of the request is
  // missing. The text nests the storage reason inside the message that the item exists.
  EXPECT_EQ(made.status, 507) << made.body;
  EXPECT_EQ(made.body, l10n::Tf("en", "catalog.error.item_created_barcode_failed",
                                l10n::T("en", "catalog.error.barcode_storage").str()) +
                           "\n");
  // The two counts show the halves apart: the item is kept, and no code is stored for it or for
  // Tea.
  EXPECT_EQ(Int("SELECT COUNT(*) FROM items WHERE name = 'Coffee'"), 1);
  EXPECT_EQ(Int("SELECT COUNT(*) FROM item_barcodes"), 0);
}

}  // namespace
}  // namespace cv::pages::catalogscreens
