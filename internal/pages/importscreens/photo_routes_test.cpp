// The photo import on the real server: preview and import, the failed rows'
// download, the run lock and the refusals.
#include "internal/pages/fake_deps_parts_test.h"
#include "internal/pages/importscreens/photo_routes.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "catimport/photoimport/photo_fetch.h"
#include "catimport/zip/zip_writer_test.h"
#include "internal/clock/clock.h"
#include "internal/dbtest/fresh_db.h"
#include "internal/l10n/translate.h"
#include "internal/pages/encoded_images_test.h"
#include "internal/pages/pages_fixture_test.h"
#include "internal/paths/paths.h"
#include "internal/settings/store.h"
#include "tests/support/eventually.h"

namespace cv::pages::importscreens {
namespace {

namespace fs = std::filesystem;
using pages::testing::Fields;

// One small picture, 30 by 20 pixels in a single colour, serves as the content of the archive, the
// folder and the web downloads.
const std::string kPNG = pages::testing::PNG(30, 20, [](int, int) { return pages::testing::Pixel{20, 120, 200, 255}; });

std::string photoText(std::string_view key) { return l10n::T("en", key).str(); }

// Web photos as a test hands them out: a download of ".../wait.png" holds
// until the test lets it go, so that a run can be caught while it runs.
class GatedFetcher final : public photoimport::URLFetcher {
 public:
  // Fetch is const, so entered_ is mutable. A promise takes one value: a second download of
  // "/wait.png" from the same fetcher would throw at set_value(), so a test may use that address
  // once.
  Result<std::string> Fetch(const Context&, std::string_view url, int64_t) const override {
    if (url.ends_with("/wait.png")) {
      entered_.set_value();
      released_.wait();
    }
    return kPNG;
  }
  // Can be called once per fetcher, as a promise hands out its future a single time.
  std::future<void> Entered() { return entered_.get_future(); }
  void Release() { release_.set_value(); }

 private:
  mutable std::promise<void> entered_;
  std::promise<void> release_;
  // Built from release_, which therefore has to be declared before it. A shared future can be
  // waited on from a const method, where a plain one could not be consumed.
  std::shared_future<void> released_ = release_.get_future().share();
};

struct photoPart {
  std::string field, name, bytes;
};

class PhotoImportTest : public pages::testing::PagesTest {
 protected:
  // Puts the settings, the announce hook, the data folder and the routes in place before Serve().
  // The items cover the cases of the catalogue: tea and bun have no picture, cake has a photo and
  // tile shows a picture of the icon library.
  void SetUp() override {
    PagesTest::SetUp();
    deps_.Settings = std::make_shared<settings::Store>(fx_->db());
    ::cv::pages::testing::FakeLinksOf(deps_).announce = [this](std::span<const std::string> topics) {
      // The hook appends under mu_ and Announced() copies under it, so a test can read the list
      // while the server is running.
      std::lock_guard lock(mu_);
      announced_.insert(announced_.end(), topics.begin(), topics.end());
    };
    paths::SetDataDir(fx_->dir());
    fetcher_ = std::make_shared<GatedFetcher>();
    registerImportPhotos(router_, deps_, sale_services_, fetcher_);
    Serve();
    for (auto [id, sku] : {std::pair{"tea", "T1"}, {"cake", "K1"}, {"bun", "B1"}, {"tile", "L1"}}) {
      Exec(fmt::format("INSERT INTO items (id, name, base_price, sku) VALUES ('{}', '{}', 100, '{}')", id, id, sku));
    }
    // The first path counts as a photo and blocks an import without "replace"; the second is an
    // icon and does not.
    Exec("INSERT INTO item_images (id, item_id, role, path) VALUES "
         "('i1', 'cake', 'thumbnail', '/public/assets/items/cake/thumb.png'), "
         "('i2', 'tile', 'thumbnail', '/public/assets/category-icons/coffee.svg')");
  }
  // The data folder is set outside the fixture's own members, so it is reset here, after the base
  // class has torn down its part.
  void TearDown() override {
    PagesTest::TearDown();
    paths::SetDataDir("");
  }
  void Exec(const std::string& sql) { ASSERT_TRUE(fx_->db().Exec(ctx_, sql)) << sql; }
  // A failed read gives -1, so it cannot pass for a count of 0.
  int64_t Int(const std::string& sql) { return fx_->db().QueryRow(ctx_, sql).Get<int64_t>().value_or(-1); }
  // An empty answer stands for no thumbnail row, and also for a failed read.
  std::string Thumb(std::string_view item) {
    return fx_->db()
        .QueryRow(ctx_, "SELECT path FROM item_images WHERE item_id = ? AND role = 'thumbnail'", item)
        .Get<std::string>()
        .value_or("");
  }

  // Writes the multipart body by hand, so that a test controls the names, the bytes and the
  // headers. An empty token posts as the manager; without headers the post looks like one from the
  // till's own page.
  http::testing::CurlResult Post(const Fields& fields, const std::vector<photoPart>& files, const std::string& token = "",
                                 std::vector<std::string> headers = {}, http::testing::CurlClient* client = nullptr) {
    static constexpr std::string_view kB = "cvphotob0undary";
    std::string body;
    for (const auto& [k, v] : fields) {
      body += fmt::format("--{}\r\nContent-Disposition: form-data; name=\"{}\"\r\n\r\n{}\r\n", kB, k, v);
    }
    for (const auto& f : files) {
      body += fmt::format("--{}\r\nContent-Disposition: form-data; name=\"{}\"; filename=\"{}\"\r\n"
                          "Content-Type: application/octet-stream\r\n\r\n{}\r\n",
                          kB, f.field, f.name, f.bytes);
    }
    body += fmt::format("--{}--\r\n", kB);
    // Headers given by a test take the place of the same-origin pair and are not added to it,
    // which is how the cross-site cases lose it.
    if (headers.empty()) headers = {"Origin: " + Origin(), "Sec-Fetch-Site: same-origin"};
    headers.push_back(Cookie(token.empty() ? manager_token_ : token));
    headers.push_back(fmt::format("Content-Type: multipart/form-data; boundary={}", kB));
    // A test that posts from two threads passes a second client, so that client_ is not shared
    // between them.
    return (client ? *client : client_).Do("POST", URL("/api/import/photos"), body, headers);
  }
  // As the card posts it: a file input left empty sends a part without a name or bytes.
  http::testing::CurlResult Import(const std::string& csv, const std::string& zip = "", bool commit = true,
                                   http::testing::CurlClient* client = nullptr) {
    std::vector<photoPart> files{{"file", csv.empty() ? "" : "photos.csv", csv}, {"zip", zip.empty() ? "" : "photos.zip", zip}};
    return Post({{"commit", commit ? "1" : "0"}}, files, "", {}, client);
  }
  // Cuts the link out of the fragment: the fixed part plus 24 characters, since the id is 12
  // random bytes written as two hex digits each. Empty when the answer has no link.
  static std::string FailedLink(const std::string& body) {
    static const std::string kHref = "/api/import/photos/failed.csv?id=";
    size_t at = body.find(kHref);
    return at == std::string::npos ? "" : body.substr(at, kHref.size() + 24);
  }
  std::vector<std::string> Announced() {
    std::lock_guard lock(mu_);
    return announced_;
  }

  std::shared_ptr<GatedFetcher> fetcher_;
  std::mutex mu_;
  std::vector<std::string> announced_;
};

// "L1.png" is there for the row of the list that names no image; it has to be found by the SKU.
const std::string kPhotoZip = ziptest::WriteZip({{.name = "t1.png", .data = kPNG}, {.name = "shop/k1.png", .data = kPNG},
                                            {.name = "L1.png", .data = kPNG}});
const std::string kPhotoCSV = "sku,image\nT1,t1.png\nK1,k1.png\nNOPE,x.png\nL1,\n=B1,\n";

// The same list and archive go in twice, first as a preview and then for real. T1 and L1 are
// added, K1 is skipped for its photo, NOPE and "=B1" are unknown: two, one and two of five rows.
TEST_F(PhotoImportTest, APreviewChangesNothingAndTheImportStoresWhatItShowed) {
  auto preview = Import(kPhotoCSV, kPhotoZip, false);
  ASSERT_EQ(preview.status, 200) << preview.body;
  EXPECT_EQ(preview.Header("Content-Type"), "text/html; charset=utf-8");
  const std::string shown = pages::testing::ShownText(preview.body);
  EXPECT_NE(shown.find(l10n::Tf("en", "photoimport.summary.preview", 2)), std::string::npos) << shown;
  EXPECT_TRUE(pages::testing::AppearInOrder(shown, {photoText("photoimport.status.add") + ": 2",
                                             photoText("photoimport.status.skipped_has_photo") + ": 1",
                                             photoText("photoimport.status.unknown_sku") + ": 2"}))
      << "counts in the fixed order of the statuses";
  EXPECT_NE(preview.body.find(R"(<tr data-photo-status="add"><td>5</td><td dir="auto">L1</td>)"), std::string::npos)
      << "a library tile is no photo; a row with no image is found in the archive by its SKU";
  EXPECT_EQ(FailedLink(preview.body), "") << "a preview keeps no report";
  EXPECT_EQ(Thumb("tea"), "");
  EXPECT_EQ(Thumb("tile"), "/public/assets/category-icons/coffee.svg");
  EXPECT_TRUE(Announced().empty());
  ASSERT_EQ(AuditRows("photo_import_preview").size(), 1u);

  // Commits by default and leaves "replace" out, so the cake keeps its photo.
  auto done = Import(kPhotoCSV, kPhotoZip);
  ASSERT_EQ(done.status, 200) << done.body;
  EXPECT_NE(pages::testing::ShownText(done.body).find(l10n::Tf("en", "photoimport.summary.done", 2)), std::string::npos);
  EXPECT_NE(done.body.find(R"(data-photo-import-summary="done")"), std::string::npos);
  // The tile is among the stored ones although nothing may be replaced, because its icon was no
  // photo.
  for (std::string_view item : {"tea", "tile"}) {
    EXPECT_EQ(Thumb(item), fmt::format("/public/assets/items/{}/thumb.png", item));
    EXPECT_TRUE(fs::exists(fs::path(fx_->dir()) / "public/assets/items" / item / "thumb.png")) << item;
  }
  EXPECT_EQ(Thumb("cake"), "/public/assets/items/cake/thumb.png");
  // One topic for two stored photos: the nudge goes out per import, not per photo.
  EXPECT_EQ(Announced(), std::vector<std::string>{"admin"});
  const auto audit = AuditRows("photo_import");
  ASSERT_EQ(audit.size(), 1u);
  EXPECT_EQ(audit[0].ActorID, manager_);
  EXPECT_EQ(audit[0].EntityType + "/" + audit[0].EntityID, "catalog/-");
  // The row count is that of the list, and the three counts add up to it: 2 + 1 + 2 = 5.
  EXPECT_EQ(nlohmann::json::parse(audit[0].DataJSON),
            (nlohmann::json{{"photos_saved", 2}, {"replace", false}, {"rows", 5},
                            {"counts", {{"add", 2}, {"skipped_has_photo", 1}, {"unknown_sku", 2}}},
                            {"folder", ""}, {"zip", true}}));

  // The failed rows, to the user who ran the import.
  const std::string link = FailedLink(done.body);
  ASSERT_FALSE(link.empty()) << done.body;
  auto csv = Get(link, manager_token_);
  ASSERT_EQ(csv.status, 200);
  EXPECT_EQ(csv.Header("Content-Type"), "text/csv; charset=utf-8");
  EXPECT_EQ(csv.Header("Content-Disposition"), "attachment; filename=\"photo-import-failed.csv\"");
  EXPECT_EQ(csv.Header("Cache-Control"), "no-store");
  EXPECT_EQ(csv.body, "line,sku,reason\n4,NOPE,unknown_sku\n6,'=B1,unknown_sku\n");
  EXPECT_EQ(Get(link, manager_token_).status, 200) << "again within the hour";
  // The admin has the permission but did not run the import, hence 404; the cashier lacks the
  // permission and is stopped earlier with 403.
  EXPECT_EQ(Get(link, admin_token_).status, 404) << "another user's";
  EXPECT_EQ(Get(link, cashier_token_).status, 403);
  EXPECT_EQ(Get("/api/import/photos/failed.csv?id=" + std::string(24, '0'), manager_token_).body,
            "404 page not found\n");
}

// An import of which the full disk takes no photo is refused 507 with the
// storage text, where it listed each row as failed; no photo replaces
// another.
TEST_F(PhotoImportTest, AFullDiskIsNamedAsTheStorageFailing) {
  FillTheDiskFor("item_images");
  auto done = Import(kPhotoCSV, kPhotoZip);
  EXPECT_TRUE(RefusedForTheDisk(done, false));
  FreeTheDisk();
  // Looks at both places a photo leaves traces, the thumbnail row and the file in the data folder.
  EXPECT_EQ(Thumb("tea"), "");
  EXPECT_FALSE(fs::exists(fs::path(fx_->dir()) / "public/assets/items/tea/thumb.png"));
}

TEST_F(PhotoImportTest, KeptReportsLastAnHourAndEightAtMost) {
  // The clock is pinned, so a report's age changes by the steps below and not by the time the
  // imports take.
  clock::ScopedPin pin(clock::Now());
  // One unknown SKU makes a failed row, so a committed import of it keeps a report.
  const std::string failing = "sku\nNOPE\n";
  const std::string first = FailedLink(Import(failing).body);
  ASSERT_FALSE(first.empty());
  pin.Advance(std::chrono::minutes(59));
  EXPECT_EQ(Get(first, manager_token_).status, 200);
  // 59 and 2 minutes make 61, just past the hour.
  pin.Advance(std::chrono::minutes(2));
  EXPECT_EQ(Get(first, manager_token_).status, 404) << "past the hour";

  // Back at the starting time nothing is expired, so the limit of eight is what drops reports from
  // here on.
  pin.Advance(-std::chrono::minutes(61));
  const std::string oldest = FailedLink(Import(failing).body);
  std::vector<std::string> links;
  // "first" and "oldest" are already kept, so six of these fill the eight places; the seventh
  // drops "first" and the eighth drops "oldest".
  for (int i = 0; i < 8; ++i) links.push_back(FailedLink(Import(failing).body));
  EXPECT_EQ(Get(oldest, manager_token_).status, 404) << "dropped for eight newer ones";
  for (const auto& l : links) EXPECT_EQ(Get(l, manager_token_).status, 200) << l;

  // This address does not end in "/wait.png", so the fetcher answers it at once with a picture.
  auto fine = Import("sku,image\nT1,https://cdn.example/t1.png\n");
  ASSERT_EQ(fine.status, 200) << fine.body;
  EXPECT_EQ(FailedLink(fine.body), "") << "nothing failed, nothing kept";
}

// Holds the first import inside its download, where it owns the run lock, and posts others
// meanwhile.
TEST_F(PhotoImportTest, OneImportAtATime) {
  auto entered = fetcher_->Entered();
  http::testing::CurlClient other;
  // Runs on its own thread with its own client, since this thread goes on posting through client_.
  auto first = std::async(std::launch::async,
                          [&] { return Import("sku,image\nT1,https://cdn.example/wait.png\n", "", true, &other); });
  // Once the download has begun, the first request is past the lock; posting earlier could let
  // another import win it.
  ASSERT_EQ(entered.wait_for(testsupport::kHangLimit), std::future_status::ready);
  // A preview is refused as well, because the lock is tried before the form with its "commit"
  // field is read.
  for (bool commit : {false, true}) {
    auto busy = Import("sku\nB1\n", "", commit);
    EXPECT_EQ(busy.status, 409);
    EXPECT_NE(busy.body.find(photoText("photoimport.error.busy")), std::string::npos) << busy.body;
  }
  // Lets the download return, so that the first import can finish and give up the lock.
  fetcher_->Release();
  auto res = first.get();
  EXPECT_EQ(res.status, 200) << res.body;
  EXPECT_EQ(Thumb("tea"), "/public/assets/items/tea/thumb.png");
  EXPECT_EQ(Import("sku\nB1\n", "", false).status, 200) << "the lock went with the run";
}

TEST_F(PhotoImportTest, RefusalsChangeNothing) {
  std::string many_stems_zip, five_thousand_zip;
  {
    std::vector<ziptest::Entry> entries;
    // Names S0 to S4999 give exactly the 5000 rows that an archive alone may have. They match no
    // item, so the content "x" does not have to be a picture.
    for (int i = 0; i < 5000; ++i) entries.push_back({.name = fmt::format("S{}.png", i), .data = "x", .deflate = false});
    five_thousand_zip = ziptest::WriteZip(entries);
    // One entry more makes 5001 and tips the same archive over the limit.
    entries.push_back({.name = "S5000.png", .data = "x", .deflate = false});
    many_stems_zip = ziptest::WriteZip(entries);
  }
  // An existing folder, yet "only a folder" is still refused: the check for missing input comes
  // before the folder is looked at.
  const std::string sub = fs::path(fx_->dir()) / "public";
  fs::create_directories(sub);
  struct Case {
    std::string what;
    std::function<http::testing::CurlResult()> send;
    long status;
    std::string key;  // "": the sign-in layer's own refusal of another site
  } cases[] = {
      {"a cross-site post of a manager",
       [&] { return Post({{"commit", "1"}}, {{"file", "p.csv", kPhotoCSV}}, "", {"Sec-Fetch-Site: cross-site"}); }, 403,
       ""},
      {"another site's origin",
       [&] { return Post({{"commit", "1"}}, {{"file", "p.csv", kPhotoCSV}}, "", {"Origin: https://evil.example"}); }, 403,
       ""},
      {"a cashier", [&] { return Post({{"commit", "1"}}, {{"file", "p.csv", kPhotoCSV}}, cashier_token_); }, 403,
       "common.error.manager_or_admin_required"},
      {"only a folder", [&] { return Post({{"commit", "1"}, {"folder", sub}}, {}); }, 400, "photoimport.error.no_input"},
      {"no SKU column", [&] { return Import("name,image\nTea,t1.png\n"); }, 400, "photoimport.error.no_sku_column"},
      {"an empty CSV", [&] { return Post({{"commit", "1"}}, {{"file", "p.csv", ""}}); }, 400,
       "photoimport.error.no_sku_column"},
      {"a bare quote", [&] { return Import("sku,image\nT\"1,t1.png\n"); }, 400, "photoimport.error.bad_csv"},
      {"a CSV over 5 MiB", [&] { return Import("sku\n" + std::string(5 * 1024 * 1024, 'x')); }, 413,
       "photoimport.error.too_large"},
      {"no archive", [&] { return Import("", "PK not really an archive at all"); }, 400, "photoimport.error.bad_zip"},
      {"an archive alone of 5001 photos", [&] { return Import("", many_stems_zip); }, 413, "photoimport.error.too_large"},
      {"a folder that is none", [&] { return Post({{"commit", "1"}, {"folder", "/no/such/folder"}}, {{"file", "p.csv", kPhotoCSV}}); },
       400, "photoimport.error.folder"},
      {"the till's own data folder",
       [&] { return Post({{"commit", "1"}, {"folder", fx_->dir()}}, {{"file", "p.csv", kPhotoCSV}}); }, 400,
       "photoimport.error.folder"},
      {"a body that is no form",
       [&] {
         // The body's boundary "x" differs from the "zz" in the header, so the parser finds no
         // form in it.
         return client_.Do("POST", URL("/api/import/photos"), "--x\r\n\r\n",
                           {Cookie(manager_token_), "Content-Type: multipart/form-data; boundary=zz"});
       },
       413, "photoimport.error.too_large"},
  };
  // A case without a key expects "cross_origin" in the answer; the others expect the English text
  // of their key.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto res = c.send();
    EXPECT_EQ(res.status, c.status) << res.body;
    EXPECT_NE(res.body.find(c.key.empty() ? "cross_origin" : photoText(c.key)), std::string::npos) << res.body;
  }
  // The refusals return before the audit row is written, so neither a preview nor an import has
  // been recorded.
  EXPECT_EQ(Int("SELECT COUNT(*) FROM audit_log WHERE action LIKE 'photo_import%'"), 0);
  EXPECT_EQ(Thumb("tea"), "");

  // A preview at the limit itself, which shows that 5000 is still allowed.
  auto ok = Import("", five_thousand_zip, false);
  EXPECT_EQ(ok.status, 200) << "5000 photos of an archive alone";
  EXPECT_NE(pages::testing::ShownText(ok.body).find(photoText("photoimport.status.unknown_sku") + ": 5000"), std::string::npos);
  EXPECT_EQ(pages::testing::ShownText(ok.body).find(l10n::Tf("en", "photoimport.truncated", 200)) != std::string::npos, true);
  size_t rows = 0;
  // The step by one moves past the start of the last match; without it find() would return the
  // same place again.
  for (size_t at = 0; (at = ok.body.find("<tr data-photo-status=", at)) != std::string::npos; ++at) ++rows;
  EXPECT_EQ(rows, 200u) << "the table stops at 200 rows, the counts do not";

  // Makes this till one that follows a main till. It comes last, as the posts above would
  // otherwise end in this 409.
  ASSERT_TRUE(deps_.Settings->Set(ctx_, "sync.primary_url", "https://main.local:8080"));
  auto replica = Import(kPhotoCSV, kPhotoZip);
  EXPECT_EQ(replica.status, 409);
  EXPECT_NE(replica.body.find(photoText("photoimport.error.main_till_only")), std::string::npos);
}

TEST_F(PhotoImportTest, PhotosFromTheFolderOnlyInsideIt) {
  dbtest::TempDir photos("cv-photos");
  std::ofstream(photos.Join("bun.png"), std::ios::binary) << kPNG;
  fs::create_directories(photos.Join("shelf"));
  std::ofstream(photos.Join("shelf/tea.png"), std::ios::binary) << kPNG;
  // The folder is sent with spaces around it, and the list uses semicolons, the header "bild" and
  // a backslash path. B1 and T1 are added, K1 replaces its photo, and "../bun.png" for L1 points
  // out of the folder and is refused.
  auto res = Post({{"commit", "1"}, {"replace", "1"}, {"folder", "  " + photos.path() + " "}},
                  {{"file", "p.csv",
                    "sku;bild\nB1;bun.png\nT1;shelf\\tea.png\nK1;" + photos.path() + "/bun.png\nL1;../bun.png\n"}});
  ASSERT_EQ(res.status, 200) << res.body;
  EXPECT_TRUE(pages::testing::AppearInOrder(res.body, {R"(data-photo-status="add">)", R"(data-photo-status="replace">)",
                                                R"(data-photo-status="outside_folder">)"}))
      << "a cake with a photo replaced from an absolute path inside the folder";
  EXPECT_EQ(Thumb("bun"), "/public/assets/items/bun/thumb.png");
  EXPECT_EQ(Thumb("tea"), "/public/assets/items/tea/thumb.png");
  // The audit row holds the trimmed path, not the text as posted.
  EXPECT_EQ(nlohmann::json::parse(AuditRows("photo_import").at(0).DataJSON).at("folder"), photos.path());
}

}  // namespace
}  // namespace cv::pages::importscreens
