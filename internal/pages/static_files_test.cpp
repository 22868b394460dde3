// "/public/" over a fixture data folder: which layer answers, the cache rule
// for every kind of answer, the refusal of every way out of the tree, and the
// reload-reason report with its rate cap.
#include "internal/pages/static_files.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "internal/assets/assets.h"
#include "internal/dbtest/log_capture.h"
#include "internal/pages/pages_fixture_test.h"
#include "internal/paths/paths.h"
#include "tests/support/eventually.h"
#include "tests/support/files.h"

namespace cv::pages {
namespace {

namespace fs = std::filesystem;
using testsupport::WriteTextFile;
// 365 days of 86,400 seconds make 31,536,000. The tests compare the header with this whole text,
// so a change of wording or order in the served rule has to be made here too.
constexpr std::string_view kYear = "public, max-age=31536000, immutable";

// Serves "/public/" from a temporary data folder, with a second temporary folder as the target of
// links that lead out of it.
class StaticFilesTest : public testing::PagesTest {
 protected:
  void SetUp() override {
    PagesTest::SetUp();
    previous_data_ = paths::DataDir();
    // The folder is switched and filled before registerStatic runs, so the first request finds the
    // files and no test here has to wait for a change to be noticed.
    paths::SetDataDir(data_.path());
    WriteTextFile(data_ / "public/app.css", "/* the shop's own */");
    WriteTextFile(data_ / "public/assets/items/1.png", "png");
    WriteTextFile(outside_ / "secret.txt", "secret");
    // One link to a file and one to a folder, because the second puts the forbidden step in the
    // middle of a name ("out/secret.txt") and not at its end.
    fs::create_symlink(outside_ / "secret.txt", data_ / "public/leak.txt");
    fs::create_symlink(outside_.path(), data_ / "public/out");
    registerStatic(router_);
    Serve();
  }
  void TearDown() override {
    // The setting is not held by the fixture and would outlive it, leaving later tests pointed at
    // a deleted folder.
    paths::SetDataDir(previous_data_);
    PagesTest::TearDown();
  }
  // A raw request line, so that no client tidies the path first.
  std::pair<int, std::string> Raw(std::string_view target, std::string* body = nullptr) {
    http::testing::RawClient c(server_->port());
    // "Connection: close" is what ends the read below: an HTTP/1.1 server may otherwise hold the
    // connection open for another request.
    c.Send(fmt::format("GET {} HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n", target));
    std::string out;
    c.ReadUntilClosed(out);
    if (body) *body = out.substr(out.find("\r\n\r\n") + 4);
    // In "HTTP/1.1 404 ..." the version and its space take nine characters, so the status is the
    // three from offset 9. An answer too short to hold one gives 0, which no test accepts.
    int status = out.size() > 12 ? std::stoi(out.substr(9, 3)) : 0;
    size_t cc = out.find("Cache-Control: ");
    // 15 is the length of "Cache-Control: "; the value runs from there to the end of its line. A
    // missing header gives an empty string, which differs from both rules.
    std::string cache = cc == std::string::npos ? "" : out.substr(cc + 15, out.find("\r\n", cc) - cc - 15);
    return {status, cache};
  }

  testsupport::TempDir data_{"static-data"};
  testsupport::TempDir outside_{"static-outside"};
  std::string previous_data_;
};

// Precedence and caching are checked together because the rule depends on the outcome as well as
// on "v": the same "?v=3" gives a year for 200 and 304 but "no-cache" for 206 and 416.
TEST_F(StaticFilesTest, LayersStatusAndCacheRule) {
  struct Case {
    const char* what;
    std::string target;
    std::vector<std::string> headers;
    int status;
    std::string_view cache;
    // Empty means that the body's content is not compared for this row.
    std::string body_has;
  } cases[] = {
      {"the data folder wins over the built-in file", "/public/app.css", {}, 200, "no-cache", "the shop's own"},
      {"versioned", "/public/app.css?v=1", {}, 200, kYear, "the shop's own"},
      {"an empty v is no version", "/public/app.css?v=", {}, 200, "no-cache", ""},
      {"built-in only", "/public/app.js?v=3", {}, 200, kYear, "use strict"},
      {"still valid", "/public/app.js?v=3", {"If-Modified-Since: Fri, 01 Jan 2100 00:00:00 GMT"}, 304, kYear, ""},
      {"a range", "/public/app.js?v=3", {"Range: bytes=0-9"}, 206, "no-cache", ""},
      {"a range past the end", "/public/app.js?v=3", {"Range: bytes=999999999-"}, 416, "no-cache", ""},
      {"missing with a version", "/public/nope.css?v=1", {}, 404, "no-cache", ""},
      {"an uploaded picture", "/public/assets/items/1.png", {}, 200, "no-cache", "png"},
      {"a folder is never listed", "/public/assets/items/", {}, 404, "no-cache", ""},
      {"a folder without its slash", "/public/assets", {}, 404, "no-cache", ""},
      {"the tree's root", "/public/", {}, 404, "no-cache", ""},
      {"a link out of the data folder", "/public/leak.txt", {}, 404, "no-cache", ""},
      {"a folder link out of it", "/public/out/secret.txt", {}, 404, "no-cache", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto res = Get(c.target, "", c.headers);
    EXPECT_EQ(res.status, c.status);
    EXPECT_EQ(res.Header("Cache-Control"), c.cache);
    if (!c.body_has.empty()) {
      EXPECT_NE(res.body.find(c.body_has), std::string::npos) << res.body;
    }
    // Checked on every row, so a link's target that reached the client would fail the test even
    // under the expected status.
    EXPECT_EQ(res.body.find("secret"), std::string::npos);
  }
}

// Each kind of answer carries the fields a browser reads for it.
TEST_F(StaticFilesTest, AnswerFieldsByKind) {
  // Read from the built-in tree so that editing the script does not break the table. For a size of
  // N the last byte is N-1, so "bytes=N-" is the first range that cannot be met.
  const std::string size = std::to_string(assets::Read("public/app.js")->size());
  const std::string js = "text/javascript; charset=utf-8";
  struct Case {
    const char* what;
    std::vector<std::string> headers;
    int status;
    std::string type, length, range;
  } cases[] = {
      {"whole file", {}, 200, js, size, ""},
      {"a range", {"Range: bytes=0-9"}, 206, js, "10", "bytes 0-9/" + size},
      {"a range past the end", {"Range: bytes=" + size + "-"}, 416, "text/plain; charset=utf-8", "", "bytes */" + size},
      {"not modified", {"If-Modified-Since: Fri, 01 Jan 2100 00:00:00 GMT"}, 304, "", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto res = Get("/public/app.js", "", c.headers);
    EXPECT_EQ(res.status, c.status);
    EXPECT_EQ(res.Header("Content-Type"), c.type);
    // A 416 carries a text message of its own in place of file bytes, and the table does not fix
    // its length.
    if (c.status != 304 && c.status != 416) {
      EXPECT_EQ(res.Header("Content-Length"), c.length);
    }
    EXPECT_EQ(res.Header("Content-Range"), c.range);
    EXPECT_EQ(res.Header("Accept-Ranges"), "bytes");
    EXPECT_EQ(res.Header("X-Content-Type-Options"), "nosniff");
    EXPECT_FALSE(res.Header("Last-Modified").empty());
  }
}

// The targets spell the escapes both plainly and percent-encoded, since a check made before
// decoding would miss the second kind. "assets/../app.css" would land on a real file if tidied, so
// serving it counts as a failure too.
TEST_F(StaticFilesTest, EveryWayOutOfTheTreeAnswers404) {
  for (std::string_view target :
       {"/public/../internal/pages/init.cpp", "/public/%2e%2e/%2e%2e/etc/passwd", "/public/assets%2fitems%2f1.png",
        "/public/..%5c..%5cetc%5cpasswd", "/public/a%00.css", "/public/C:/Windows/win.ini", "/public//etc/passwd",
        "/public/assets/../app.css", "/public/a\\b.css"}) {
    SCOPED_TRACE(target);
    std::string body;
    auto [status, cache] = Raw(target, &body);
    // A bad request or a redirect is as good as a 404, as neither delivers a file; the cache rule
    // is required of the 404 alone.
    EXPECT_TRUE(status == 404 || status == 400 || status == 301 || status == 307) << status;
    if (status == 404) {
      EXPECT_EQ(cache, "no-cache");
    }
    EXPECT_EQ(body.find("root:"), std::string::npos);
  }
}

// The names the layers may be asked for: anything else is not found in any
// of them, whatever the disk holds.
TEST(FallbackFS, OnlyCleanNamesAreLookedUp) {
  // Dots are refused only as a whole segment, so "a..b" and "..." pass while "a/.." does not. The
  // NUL case needs the explicit length 3, or the string would end after "a".
  const std::pair<std::string, bool> cases[] = {
      {"", true},          {"app.css", true},       {"themes/dark.css", true}, {"a..b", true},
      {"...", true},       {".hidden", true},       {"a/b.c/d", true},
      {"/app.css", false}, {"a//b", false},         {"a/", false},             {"./a", false},
      {"a/./b", false},    {"../a", false},         {"a/..", false},           {".", false},
      {"..", false},       {"a\\b", false},         {std::string("a\0b", 3), false},
      {"C:/x", false},     {"c:", false},
  };
  for (const auto& [name, clean] : cases) EXPECT_EQ(cleanStaticName(name), clean) << name;
}

TEST(FallbackFS, ReadDirMergesTheLayersEarlierWinning) {
  testsupport::TempDir stable("fs-stable"), disk("fs-disk");
  WriteTextFile(stable / "themes/dark.css", "x");
  WriteTextFile(stable / "themes/ocean.css", "x");
  fs::create_directories(disk / "themes/dark.css");  // a folder in a later layer loses to the earlier file
  WriteTextFile(disk / "themes/zzz.css", "x");
  fallbackFS layered(stable.path(), disk.path(), "public");
  auto entries = layered.ReadDir("themes");
  ASSERT_TRUE(entries);
  // Five of these names are in neither temporary folder and so come from the built-in tree; adding
  // a built-in theme changes this list and the count of six below. The comparison covers the order
  // and the folder flag, so "dark.css" must appear once, as a file.
  std::vector<staticDirEntry> want = {{"amber.css", false}, {"dark.css", false},       {"fresh.css", false},
                                      {"monarch.css", false}, {"monochrome.css", false}, {"ocean.css", false},
                                      {"slate.css", false}, {"zzz.css", false}};
  EXPECT_EQ(*entries, want);
  auto built_in = fallbackFS("", "", "public").ReadDir("themes");
  ASSERT_TRUE(built_in);
  EXPECT_EQ(built_in->size(), 6u);
  EXPECT_FALSE(layered.ReadDir("nowhere"));
  EXPECT_FALSE(layered.ReadDir("../themes"));
}

// Which layer answers a name: "built-in", the file's text from disk, or
// "missing".
std::string servedBy(const fallbackFS& tree, std::string_view name) {
  auto f = tree.Open(name);
  if (!f) return "missing";
  if (f->dir) return "folder";
  if (f->embedded) return "built-in";
  std::string text(static_cast<size_t>(f->size), '\0');
  // pread leaves the position of the shared descriptor alone. A short read gives a word that no
  // test expects, so it cannot pass for the right content.
  if (::pread(*f->fd, text.data(), text.size(), 0) != static_cast<ssize_t>(text.size())) return "unreadable";
  return text;
}

// The index learns of a change a little after it happens; a test waits for it,
// with a bound far above any real delay.
bool eventually(const std::function<bool()>& ok) {
  for (auto until = std::chrono::steady_clock::now() + testsupport::kHangLimit;
       std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(std::chrono::milliseconds(5))) {
    if (ok()) return true;
  }
  // One last try after the limit, for a thread that was held up past it while the condition came
  // true.
  return ok();
}

// The parameter says whether the kernel's change notices are asked for. Where the platform has
// none, both runs use the folder times.
class IndexedTree : public ::testing::TestWithParam<bool> {
 protected:
  layerIndexOptions Options() const {
    // Without the kernel's notices only the folder-time comparison is left.
    return {.notify = GetParam(), .settle = std::chrono::milliseconds(10), .recheck = std::chrono::milliseconds(20)};
  }
};

TEST_P(IndexedTree, FollowsTheDiskLayersAsTheyChange) {
  testsupport::TempDir stable("ix-stable"), disk("ix-disk");
  WriteTextFile(disk / "app.js", "disk app.js");
  // The data folder's own tree does not exist yet when the server starts.
  std::string stable_root = stable / "public";
  // The index walks its layers before its constructor returns, so the four look-ups below need no
  // wait. For the missing root it watches the nearest existing folder for the name "public", and
  // also records the root as absent, which the periodic comparison notices once it appears.
  fallbackFS tree = fallbackFS::Indexed(stable_root, disk.path(), "public", Options());
  EXPECT_EQ(servedBy(tree, "app.css"), "built-in");
  EXPECT_EQ(servedBy(tree, "app.js"), "disk app.js");
  EXPECT_EQ(servedBy(tree, "themes"), "folder");
  EXPECT_EQ(servedBy(tree, "nope.css"), "missing");

  WriteTextFile(stable_root + "/app.css", "the shop's own");
  EXPECT_TRUE(eventually([&] { return servedBy(tree, "app.css") == "the shop's own"; })) << "a new layer root";
  // The first notice can only name "deep", as nothing below it is watched yet. It marks the layer
  // as not current, which sends look-ups to the disk until a new walk has covered the inner
  // folders.
  WriteTextFile(disk / "deep/new/one.js", "one");
  EXPECT_TRUE(eventually([&] { return servedBy(tree, "deep/new/one.js") == "one"; })) << "new folders";
  WriteTextFile(disk / "moved.tmp", "moved in");
  // A rename changes the entries of both folders, and so their times, which lets it be found
  // without notices as well.
  fs::rename(disk / "moved.tmp", disk / "deep/new/two.js");
  EXPECT_TRUE(eventually([&] { return servedBy(tree, "deep/new/two.js") == "moved in"; })) << "a rename";

  // A file that is gone is never served, whether or not the index knows yet.
  fs::remove(stable_root + "/app.css");
  // No wait here: the index may still list the name, so the answer has to come from the failed
  // attempt to open the file, after which the next layer is asked.
  EXPECT_EQ(servedBy(tree, "app.css"), "built-in");
  fs::remove_all(disk / "deep");
  EXPECT_EQ(servedBy(tree, "deep/new/one.js"), "missing");
  // The new folder is not the one that was watched and stamped, so it takes another walk to follow
  // it.
  WriteTextFile(disk / "deep/new/one.js", "back again");
  EXPECT_TRUE(eventually([&] { return servedBy(tree, "deep/new/one.js") == "back again"; })) << "a folder made anew";
}

TEST_P(IndexedTree, ALayerTooLargeToIndexIsReadFromDisk) {
  testsupport::TempDir stable("ix-big"), disk("ix-none");
  for (int i = 0; i < 5; ++i) WriteTextFile(stable / fmt::format("f{}.css", i), fmt::format("file {}", i));
  layerIndexOptions options = Options();
  // The walk gives up at the third name and the layer is never marked current, so each look-up
  // must try the disk. That is why "late" below is expected at once, without eventually().
  options.max_names = 2;
  fallbackFS tree = fallbackFS::Indexed(stable.path(), disk.path(), "public", options);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(servedBy(tree, fmt::format("f{}.css", i)), fmt::format("file {}", i));
  WriteTextFile(stable / "app.css", "late");
  EXPECT_EQ(servedBy(tree, "app.css"), "late");
  EXPECT_EQ(servedBy(tree, "app.js"), "built-in");
}

INSTANTIATE_TEST_SUITE_P(Notices, IndexedTree, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "KernelNotices" : "FolderTimesOnly"; });

TEST(ReloadReason, RefusesBadReportsAndCapsTheLog) {
  // The handler reads this variable by reference, so it is declared before the server and outlives
  // it; the test moves time by assigning to it.
  Time now = ToTime(std::chrono::system_clock::from_time_t(1700000000));
  http::Handler h = reloadReasonHandler([&now] { return now; });
  http::testing::TestServer server(h);
  http::testing::CurlClient c;
  auto post = [&](std::string body) {
    return c.Do("POST", server.url("/api/diag/reload-reason"), body, {"Content-Type: application/json"});
  };
  struct Case {
    std::string body;
    std::string error;
  } refused[] = {
      {R"({"reason":"Hx-refresh","path":"/"})", "invalid reason"},
      {R"({"reason":")" + std::string(121, 'a') + R"(","path":"/"})", "invalid reason"},
      {R"({"reason":"hx-refresh","path":"//evil"})", "invalid path"},
      {R"({"reason":"hx-refresh","path":"sale"})", "invalid path"},
      {R"({"reason":"hx-refresh","path":"/","nav_type":"jump"})", "invalid nav_type"},
      {R"({"reason":")" + std::string(3000, 'a') + R"("})", "invalid body"},
      {"not json", "invalid body"},
  };
  for (const Case& r : refused) {
    SCOPED_TRACE(r.error);
    auto res = post(r.body);
    EXPECT_EQ(res.status, 400);
    EXPECT_EQ(res.body, R"({"data":null,"error":")" + r.error + R"("})");
  }
  dbtest::LogCapture log;
  // Of 33 reports 30 are logged, the cap is announced once and the rest are dropped, yet each is
  // answered 204. The seven refusals above came at the same clock time and used up none of the 30.
  // The logged path has lost its query and fragment.
  for (int i = 0; i < 33; ++i) {
    EXPECT_EQ(post(R"({"reason":"hx-refresh:/ui/basket","path":"/sale?x=1#top","nav_type":"reload"})").status, 204);
  }
  EXPECT_EQ(log.Matching("page reload: reason=\"hx-refresh:/ui/basket\" path=\"/sale\" nav=\"reload\"").size(), 30u);
  EXPECT_EQ(log.Matching("page reload: rate cap reached (30 per 1m0s), dropping further reports").size(), 1u);
  // Exactly the window's length, so the boundary itself must already open a new window.
  now += std::chrono::seconds(60);
  EXPECT_EQ(post(R"({"reason":"unattributed","path":"/"})").status, 204);
  EXPECT_EQ(log.Matching("reason=\"unattributed\"").size(), 1u) << "a new window logs again";
}

}  // namespace
}  // namespace cv::pages
