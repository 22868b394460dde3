// Identify-by-photo on the real server: a C plug-in compiled at test time
// reads the staged photo through the upload calls, keeps it as its own
// thumbnail blob and answers matches; the till draws them, serves the
// thumbnail behind its signature and learns from a pick.
#include <gtest/gtest.h>

#include <cstdlib>
#include <regex>

#include "internal/auth/middleware.h"
#include "internal/dbtest/log_capture.h"
#include "internal/itemimages/itemimages.h"
#include "internal/pages/encoded_images_test.h"
#include "internal/pages/import_plugins_test.h"
#include "internal/pages/pluginjobs/identify_slot.h"
#include "internal/pages/pluginjobs/plugin_job.h"
#include "internal/pages/pluginscreens/plugin_views.h"
#include "internal/pos/service.h"
#include "platform/wasm/wasm_testing.h"
#include "tests/support/eventually.h"

namespace cv::pages::pluginscreens {
namespace {

// Answers "catalog.identify" with what it read of the photo (its size, the
// name and type it was told, and what action_propose answered), and two
// matches: coffee with the photo kept as the blob "thumb.png", and a SKU the
// catalogue does not know. A photo ending in "want:none" gets only an error
// notice, "want:bad" a table the seam refuses. "catalog.identify.confirmed"
// is kept in its storage under "confirmed".
constexpr const char* kIdentifyPlugin = R"(
#include <stdio.h>
#include <string.h>
#define CV(name) __attribute__((import_module("cv"), import_name(#name)))
CV(upload_open) int upload_open(const char*, int);
CV(upload_read) int upload_read(int, char*, int);
CV(upload_close) int upload_close(int);
CV(blob_put_open) int blob_put_open(const char*, int);
CV(blob_write) int blob_write(int, const char*, int);
CV(blob_commit) int blob_commit(int);
CV(storage_set) int storage_set(const char*, int, const char*, int);
CV(action_propose) int action_propose(const char*, int, const char*, int, char*, int);
static char in[1 << 16], photo[1 << 16], out[256];
static void field(const char *key, char *v) {
  const char *p = strstr(in, key);
  int i = 0;
  if (p) for (p += strlen(key); *p && *p != '"' && i < 63; ++p) v[i++] = *p;
  v[i] = 0;
}
static int ends(int n, const char *tail) {
  int t = (int)strlen(tail);
  return n >= t && memcmp(photo + n - t, tail, t) == 0;
}
int main(void) {
  size_t n = fread(in, 1, sizeof in - 1, stdin);
  in[n] = 0;
  if (strstr(in, "\"type\":\"catalog.identify.confirmed\"")) {
    storage_set("confirmed", 9, in, (int)n);
    puts("{}");
    return 0;
  }
  char handle[64], fname[64], ctype[64];
  field("\"handle\":\"", handle);
  field("\"filename\":\"", fname);
  field("\"content_type\":\"", ctype);
  int h = upload_open(handle, (int)strlen(handle));
  int got = h >= 0 ? upload_read(h, photo, sizeof photo) : h;
  if (h >= 0) upload_close(h);
  if (got > 0 && ends(got, "want:none")) {
    puts("{\"document\":{\"version\":1,\"components\":[{\"type\":\"notice\",\"level\":\"error\",\"text\":{\"literal\":\"Camera too dark\"}}]}}");
    return 0;
  }
  if (got > 0 && ends(got, "want:bad")) {
    puts("{\"document\":{\"version\":1,\"components\":[{\"type\":\"table\",\"columns\":[],\"rows\":[]}]}}");
    return 0;
  }
  if (got > 0) {
    int b = blob_put_open("thumb.png", 9);
    if (b >= 0 && blob_write(b, photo, got) >= 0) blob_commit(b);
  }
  int rc = action_propose("stock.adjust.v1", 15, "{\"changes\":[]}", 14, out, sizeof out);
  printf("{\"document\":{\"version\":1,\"components\":[{\"type\":\"text\",\"text\":{\"literal\":\"read %d bytes of %s as %s, propose %d\"}},"
         "{\"type\":\"suggestions\",\"items\":[{\"label\":{\"literal\":\"Coffee\"},\"detail\":{\"literal\":\"beans\"},\"thumbnail\":\"thumb.png\","
         "\"effect\":{\"add_to_basket\":{\"sku\":\"COF\",\"qty\":2}}},"
         "{\"label\":{\"literal\":\"Mystery\"},\"effect\":{\"add_to_basket\":{\"sku\":\"GONE\"}}}]}]}}",
         got, fname, ctype, rc);
  return 0;
}
)";

// The engine's whole catalogue in these tests: "COF" resolves, and a code such as "GONE" gives
// nullopt. That lets one answer from the plug-in hold both a match the till can sell and one it
// can't. The item id and the price of 1200 minor units agree with the row SetUp inserts into
// items, so keep the two in step.
class coffeeOnly : public pos::PriceResolver {
 public:
  std::optional<pos::BasketLine> Resolve(std::string_view code) override {
    if (code != "COF") return std::nullopt;
    pos::BasketLine l;
    l.SKU = "COF";
    l.Name = "Coffee beans";
    l.ItemID = "item-cof";
    l.PriceCents = money::Money::FromMinor(1200);
    return l;
  }
};

// One part of a hand-built multipart body. The cases below fill it by position, so the order name,
// filename, type, bytes must stay. An empty filename or type leaves that piece out of the part's
// headers, while empty bytes still send a part with no content.
struct PhotoPart {
  std::string name, filename, type, bytes;
};

// Runs the identify routes over HTTP against a real runtime with the compiled plug-in "acme"
// loaded. The module is compiled once and shared by the suite, while each test gets its own
// staging folder, engine and runtime. Posting a photo yields a job id, polling that id yields the
// result, and a pick is then fed straight to learnIdentifyPick.
class IdentifyTest : public testing::ImportPluginTest {
 protected:
  static void SetUpTestSuite() {
    // Google Test can set up a suite more than once in a process, for instance when tests are
    // repeated, so a module that is already there is kept rather than compiled again.
    if (module_) return;
    std::string err;
    module_ = new std::string(wasm::testing::WasiC(kIdentifyPlugin, &err));
    ASSERT_EQ(err, "");
  }
  void SetUp() override {
    // The base set-up goes first because the lines below use fx_, deps_ and router_.
    ImportPluginTest::SetUp();
    // Staged photos go to a folder of this test's own, to be counted.
    tmp_ = std::filesystem::path(fx_->dir()) / "tmp";
    std::filesystem::create_directories(tmp_);
    // The old value is copied into a string before setenv runs, since the pointer getenv returns
    // may not survive the change. An unset TMPDIR and an empty one are both remembered as "", and
    // TearDown unsets the variable for either.
    old_tmp_ = std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "";
    setenv("TMPDIR", tmp_.c_str(), 1);
    // The engine is swapped in before deps_ goes to registerPluginIdentify and before the server
    // starts, so the routes resolve suggested SKUs through coffeeOnly.
    deps_.Engine = std::shared_ptr<pos::Service>(
        pos::NewServiceWithResolver(pos::Config{.TaxInclusive = true}, std::make_shared<coffeeOnly>()));
    Exec("INSERT INTO items (id, sku, name, base_price) VALUES ('item-cof', 'COF', 'Coffee beans', 1200)");
    registerPluginIdentify(router_, deps_);
    Serve();
    Register("acme", {});
    // The binary is placed under plug-in id and version, here acme/1.0.0/plugin.wasm, and has to
    // be on disk before Sync looks for it.
    auto dir = std::filesystem::path(paths::Plugins()) / "acme" / "1.0.0";
    std::filesystem::create_directories(dir);
    std::ofstream(dir / "plugin.wasm", std::ios::binary) << *module_;
    // {0} is used twice, so the hook's id and its event stay in step: the second pass inserts
    // 'acme/catalog.identify.confirmed' for the event 'catalog.identify.confirmed'. Without that
    // second row the plug-in would not be subscribed to picks.
    for (const char* ev : {"catalog.identify", "catalog.identify.confirmed"}) {
      Exec(fmt::format("INSERT INTO plugin_hooks (id, plugin_id, event, action) VALUES ('acme/{0}', 'acme', '{0}', 'run')",
                       ev));
    }
    // The full set a working identify needs. Single tests take "blob:own", "events:receive" or
    // "view:inventory" away again to see what stops.
    for (const char* p : {"events:receive", "blob:own", "storage", "view:inventory", "ai.agent", "ai.send.catalog"}) Grant("acme", p);
    // Sync comes after the file, the hook rows and the grants are in place. The assertion on
    // Loaded ends the test here if the module did not load, instead of letting later requests fail
    // for a less obvious reason.
    rt_ = std::make_unique<wasmrt::WasmRuntime>(paths::Plugins());
    rt_->Sync(ctx_, deps_.Db);
    ASSERT_TRUE(rt_->Loaded("acme"));
  }
  void TearDown() override {
    // Jobs are cancelled and waited for before TMPDIR is restored and the base fixture is taken
    // down, as a job still running could reach for the staging folder or the database. The wait is
    // bounded by kHangLimit, so a stuck job shows up as a failed expectation.
    pluginjobs::PluginJobs().cancelAll();
    auto [limit, stop] = WithTimeout(Context::Background(), testsupport::kHangLimit);
    EXPECT_TRUE(pluginjobs::PluginJobs().Wait(limit));
    stop();
    if (old_tmp_.empty()) unsetenv("TMPDIR");
    else setenv("TMPDIR", old_tmp_.c_str(), 1);
    ImportPluginTest::TearDown();
  }
  // Builds the multipart body by hand so that tests can send parts a normal form would not.
  // Delimiters inside the body carry two more leading dashes than the boundary named in the
  // header, and the last one also ends in two dashes.
  http::testing::CurlResult Start(const std::vector<PhotoPart>& parts, const std::string& token) {
    std::string body;
    for (const PhotoPart& p : parts) {
      body += "--BOUNDARY\r\nContent-Disposition: form-data; name=\"" + p.name + "\"";
      // Without a filename the part is an ordinary form field, which is what the "no file name"
      // and text field cases rely on.
      if (!p.filename.empty()) body += "; filename=\"" + p.filename + "\"";
      body += "\r\n";
      if (!p.type.empty()) body += "Content-Type: " + p.type + "\r\n";
      // The empty line ends the part's headers and is needed even when there is no Content-Type.
      // The line break after the bytes belongs to the next delimiter, not to the photo, so the
      // plug-in counts exactly p.bytes.size() bytes.
      body += "\r\n" + p.bytes + "\r\n";
    }
    body += "--BOUNDARY--\r\n";
    return client_.Do("POST", URL("/api/pos/identify/plugin"), body,
                      {Cookie(token), "Content-Type: multipart/form-data; boundary=BOUNDARY"});
  }
  // The part claims to be a JPEG named capture.jpg whatever the bytes are, so a PNG passed in here
  // also exercises the correction of name and type.
  http::testing::CurlResult StartPhoto(const std::string& bytes, const std::string& token) {
    return Start({{"photo", "capture.jpg", "image/jpeg", bytes}}, token);
  }
  // A poll is not a plain read: once the job has finished, the first poll by its owner takes the
  // result, and a second one is told it is no longer available.
  http::testing::CurlResult Poll(const std::string& job, const std::string& token, bool htmx = false) {
    std::vector<std::string> headers{Cookie(token)};
    if (htmx) headers.push_back("HX-Request: true");
    return client_.Do("GET", URL("/api/pos/identify/plugin?_job=" + job), "", headers);
  }
  // Polls until the job is no longer running; the last answer.
  http::testing::CurlResult Finished(const std::string& job, const std::string& token) {
    // The response is kept outside the lambda because the poll that sees the job finished is also
    // the one that receives the result. Polling again after the wait would lose it. If the job
    // never finishes, the expectation fails and the last "still running" answer is returned.
    http::testing::CurlResult res;
    EXPECT_TRUE(testsupport::Eventually([&] {
      res = Poll(job, token);
      return res.body.find("data-testid=\"identify-poll\"") == std::string::npos;
    }));
    return res;
  }
  // Takes the first job id of 32 lower-case hex digits out of a poll link. Without a match it
  // returns "", which the callers' checks on the id or on the result then catch.
  static std::string jobOf(const std::string& body) {
    std::smatch m;
    return std::regex_search(body, m, std::regex("_job=([0-9a-f]{32})")) ? m[1].str() : "";
  }
  // The address sits in an HTML attribute, where & is written as &amp;, so it is turned back
  // before the tests compare it with identifyThumbURL or request it. A page without a thumbnail
  // gives "".
  static std::string thumbOf(const std::string& body) {
    std::smatch m;
    if (!std::regex_search(body, m, std::regex("src=\"(/api/pos/identify/plugin/thumb\\?[^\"]+)\""))) return "";
    return std::regex_replace(m[1].str(), std::regex("&amp;"), "&");
  }
  size_t StagedFiles() {
    size_t n = 0;
    // starts_with yields 0 or 1, which is added to the count. Other files in the folder are
    // ignored.
    for (const auto& e : std::filesystem::directory_iterator(tmp_)) n += e.path().filename().string().starts_with("cv-view-upload-");
    return n;
  }
  // The plug-in stores the whole event it was sent, so this is the JSON of a confirmed pick. The
  // tests read "" as "the plug-in was not told".
  std::string Confirmed() {
    auto v = fx_->db().QueryRow(ctx_, "SELECT value FROM plugin_storage WHERE plugin_id = 'acme' AND key = 'confirmed'")
                 .Get<std::string>();
    return v ? *v : "";
  }
  static std::string* module_;
  std::filesystem::path tmp_;
  std::string old_tmp_;
};
std::string* IdentifyTest::module_ = nullptr;

// A small valid picture. x and y reach 3, so the largest channel value from them is 3 * 60 = 180
// and fits in a byte.
std::string png() {
  return testing::PNG(4, 4, [](int x, int y) { return testing::Pixel{uint8_t(x * 60), uint8_t(y * 60), 90, 255}; });
}

TEST_F(IdentifyTest, APhotoBecomesMatchesWithASignedThumbnailAndAPickTeachesTheTill) {
  dbtest::LogCapture logs;
  const std::string photo = png();
  // A PNG sent as a JPEG is told to the plug-in as what it is.
  auto started = StartPhoto(photo, cashier_token_);
  ASSERT_EQ(started.status, 200) << started.body;
  EXPECT_EQ(started.Header("Cache-Control"), "no-store");
  const std::string job = jobOf(started.body);
  ASSERT_EQ(job.size(), 32u) << started.body;

  auto res = Finished(job, cashier_token_);
  ASSERT_EQ(res.status, 200);
  ASSERT_NE(res.body.find("data-testid=\"identify-result\""), std::string::npos) << res.body;
  // The sentence comes from the plug-in's own printf, so it shows what crossed the boundary: the
  // full byte count, the name changed from capture.jpg to capture.png, the detected type, and -2
  // as the answer to action_propose. The audit row counted next is the trace of that one refused
  // proposal.
  const std::string told = fmt::format("read {} bytes of capture.png as image/png, propose -2", photo.size());
  EXPECT_NE(res.body.find(told), std::string::npos) << res.body;
  EXPECT_EQ(Count("SELECT COUNT(*) FROM audit_log WHERE action = 'permission_denied' AND "
                  "json_extract(data_json, '$.reason') = 'action_propose from a read-only operator (camera identify job)'"),
            1)
      << "the job acts for its cashier, read-only";
  // "Mystery" is still listed although its SKU does not resolve; the form fields checked below are
  // those of coffee.
  EXPECT_TRUE(testing::AppearInOrder(testing::ShownText(res.body), {"Coffee", "beans", "Mystery"}));
  EXPECT_NE(res.body.find("name=\"_job\" value=\"" + job + "\""), std::string::npos);
  EXPECT_NE(res.body.find("name=\"sku\" value=\"COF\""), std::string::npos);
  EXPECT_NE(res.body.find("name=\"qty\" value=\"2\""), std::string::npos);
  EXPECT_EQ(res.body.find("data-testid=\"identify-no-match\""), std::string::npos);
  EXPECT_NE(Poll(job, cashier_token_).body.find("no longer available"), std::string::npos)
      << "a result is handed out once";

  // The thumbnail: served with its own headers, refused once anything changed.
  const std::string thumb = thumbOf(res.body);
  // The page's address must equal one built independently from plug-in and blob name, which also
  // means the signature is the same each time for the same pair.
  ASSERT_EQ(thumb, identifyThumbURL("acme", "thumb.png")) << res.body;
  auto got = Get(thumb, cashier_token_);
  EXPECT_EQ(got.status, 200);
  EXPECT_EQ(got.body, photo);
  EXPECT_EQ(got.Header("Content-Type"), "image/png");
  EXPECT_EQ(got.Header("Content-Security-Policy"), "default-src 'none'; sandbox");
  EXPECT_EQ(got.Header("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(got.Header("Cache-Control"), "private, no-store");
  auto head = client_.Do("HEAD", URL(thumb), "", {Cookie(cashier_token_)});
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.Header("Content-Length"), std::to_string(photo.size()));
  std::string forged = thumb;
  // Changes the last character whatever it was: '0' becomes '1' and anything else becomes '0', so
  // the altered address cannot equal the real one by chance.
  forged.back() = forged.back() == '0' ? '1' : '0';
  EXPECT_EQ(Get(forged, cashier_token_).status, 404);
  EXPECT_EQ(Get(identifyThumbURL("acme", "other.png"), cashier_token_).status, 404) << "a blob it does not have";
  // The same address that was just served with 200 is now answered like an unknown page, so the
  // grant counts when the blob is requested and not merely when the link was made. It is given
  // back before the pick below.
  Grant("acme", "blob:own", false);
  auto revoked = Get(thumb, cashier_token_);
  EXPECT_EQ(revoked.status, 404);
  EXPECT_EQ(revoked.body, "404 page not found\n");
  Grant("acme", "blob:own");

  // The pick of coffee: the photo becomes its reference picture and the
  // plug-in is told; the file the slot held is gone.
  pluginjobs::learnIdentifyPick(ctx_, deps_, job, "COF", cashier_);
  EXPECT_TRUE(itemimages::LatestAIRef(itemimages::AIRefDir("item-cof")));
  const std::string confirmed = Confirmed();
  // The explicit std::string keeps all four elements of one type. A braced list mixing std::string
  // and string literals gives the loop no single type to deduce.
  for (const std::string& want : {"\"job_id\":\"" + job + "\"", std::string("\"item_id\":\"item-cof\""),
                                  std::string("\"sku\":\"COF\""), std::string("\"stored\":true")}) {
    EXPECT_NE(confirmed.find(want), std::string::npos) << want << " in " << confirmed;
  }
  EXPECT_EQ(StagedFiles(), 0u);
}

TEST_F(IdentifyTest, RefusedPhotosLeaveNoFileBehind) {
  const std::string photo = png();
  const std::string gif = "GIF89a" + std::string(40, '\x01');
  // Fills the PNG with zero bytes to exactly 8 * 1024 * 1024 = 8,388,608 bytes. The padding goes
  // after the picture, so its leading bytes still identify it as a PNG. Adding "x" makes
  // 8,388,609, which must be answered with 413.
  std::string exact = photo + std::string(8'388'608 - photo.size(), '\0');
  struct Case {
    const char* name;
    std::vector<PhotoPart> parts;
    int status;
    const char* text;
  } cases[] = {
      {"a text field beside the photo", {{"note", "", "", "hi"}, {"photo", "a.png", "image/png", photo}}, 400, "Identification failed"},
      {"two photos", {{"photo", "a.png", "image/png", photo}, {"photo", "b.png", "image/png", photo}}, 400, "Identification failed"},
      {"another name", {{"picture", "a.png", "image/png", photo}}, 400, "Identification failed"},
      {"no file name", {{"photo", "", "image/png", photo}}, 400, "Identification failed"},
      {"a GIF", {{"photo", "a.png", "image/png", gif}}, 400, "Identification failed"},
      {"a PDF", {{"photo", "a.jpg", "image/jpeg", "%PDF-1.4 " + std::string(40, 'x')}}, 400, "Identification failed"},
      {"empty", {{"photo", "a.png", "image/png", ""}}, 400, "Identification failed"},
      {"one byte over", {{"photo", "a.png", "image/png", exact + "x"}}, 413, "Identification failed"},
      {"exactly the limit", {{"photo", "a.png", "image/png", exact}}, 200, "identify-poll"},
  };
  for (const Case& c : cases) {
    auto res = Start(c.parts, cashier_token_);
    EXPECT_EQ(res.status, c.status) << c.name << ": " << res.body;
    EXPECT_NE(res.body.find(c.text), std::string::npos) << c.name << ": " << res.body;
    if (c.status != 200) {
      EXPECT_EQ(StagedFiles(), 0u) << c.name;
    } else {
      // The accepted job is run to its end so that it no longer takes up a running place when the
      // registry is filled by hand further down.
      Finished(jobOf(res.body), cashier_token_);
    }
  }
  auto plain = PostForm("/api/pos/identify/plugin", cashier_token_, {{"photo", "x"}});
  EXPECT_EQ(plain.status, 400) << "not multipart";
  // The body is well formed and the cookie valid, so what sets this request apart from an accepted
  // one is the pair of headers naming a foreign origin.
  auto forged = client_.Do("POST", URL("/api/pos/identify/plugin"),
                           "--B\r\nContent-Disposition: form-data; name=\"photo\"; filename=\"a.png\"\r\n\r\n" + photo +
                               "\r\n--B--\r\n",
                           {Cookie(cashier_token_), "Content-Type: multipart/form-data; boundary=B",
                            "Origin: http://evil.example", "Sec-Fetch-Site: cross-site"});
  EXPECT_EQ(forged.status, 403) << "another site's page cannot post a photo";
  EXPECT_EQ(StagedFiles(), 0u);

  // Two view jobs already running: no room for a third.
  auto& jobs = pluginjobs::PluginJobs();
  // Fills the registry directly instead of starting slow jobs. Two running jobs are the most one
  // plug-in may have, so the next photo gets 429. Both use one route, which lets a single
  // cancelRunning free both places afterwards.
  auto a = jobs.reserve("acme", "/plugin/acme/x", CancelFunc()), b = jobs.reserve("acme", "/plugin/acme/x", CancelFunc());
  ASSERT_TRUE(a && b);
  auto busy = StartPhoto(photo, cashier_token_);
  EXPECT_EQ(busy.status, 429);
  EXPECT_NE(busy.body.find("start another task"), std::string::npos) << busy.body;
  jobs.cancelRunning("acme", "/plugin/acme/x");

  // One of them this cashier's own identify job: the new photo takes its place.
  const std::string mine = std::string(pluginjobs::kIdentifyRoute) + "#" + auth::DeriveSessionKey(cashier_token_).substr(0, 16);
  auto view = jobs.reserve("acme", "/plugin/acme/x", CancelFunc()), old = jobs.reserve("acme", mine, CancelFunc());
  ASSERT_TRUE(view && old);
  auto replaced = StartPhoto(photo, cashier_token_);
  EXPECT_EQ(replaced.status, 200) << replaced.body;
  EXPECT_FALSE(jobs.owner(*old, mine)) << "the earlier identify job was cancelled";
  Finished(jobOf(replaced.body), cashier_token_);
  jobs.cancelRunning("acme", "/plugin/acme/x");

  // Without an identify plug-in there is nothing to ask.
  Grant("acme", "events:receive", false);
  auto none = StartPhoto(photo, cashier_token_);
  EXPECT_EQ(none.status, 404);
  EXPECT_NE(none.body.find("plugin.view.unavailable"), std::string::npos) << none.body;
  // The start answered with 404 neither staged a file of its own nor removed the one already
  // waiting, hence one and not zero or two.
  EXPECT_EQ(StagedFiles(), 1u) << "only the photo of the last result, waiting for its pick";
}

TEST_F(IdentifyTest, AnswersWithoutMatchesAndFailedJobs) {
  struct Case {
    const char* name;
    std::string tail;
    std::vector<std::string> shown, absent;
  } cases[] = {
      {"an error notice only", "want:none", {"Camera too dark"}, {"No match found", "identify-match"}},
      {"a component the seam refuses", "want:bad", {"Identification failed"}, {"identify-result"}},
  };
  for (const Case& c : cases) {
    // The tail is appended after the PNG data: the server still recognises the picture by its
    // beginning, while the plug-in looks at the end to choose its answer.
    auto started = StartPhoto(png() + c.tail, cashier_token_);
    ASSERT_EQ(started.status, 200) << c.name;
    auto res = Finished(jobOf(started.body), cashier_token_);
    for (const auto& s : c.shown) EXPECT_NE(res.body.find(s), std::string::npos) << c.name << ": " << res.body;
    for (const auto& s : c.absent) EXPECT_EQ(res.body.find(s), std::string::npos) << c.name << ": " << res.body;
  }
  EXPECT_EQ(StagedFiles(), 0u) << "a failed job's photo goes with it";
  // Has the form of a job id but names no job. The answer is a normal 200 page with a message, not
  // an error status.
  auto gone = Poll(std::string(32, 'f'), cashier_token_);
  EXPECT_EQ(gone.status, 200);
  EXPECT_NE(gone.body.find("no longer available"), std::string::npos);
}

TEST_F(IdentifyTest, TwoCashiersIdentifyAtOnce) {
  const std::string photo = png();
  // Two jobs of one plug-in at once are exactly what the cap allows, so both starts must succeed.
  // Both are finished before the cashier's next photo is sent.
  auto mine = StartPhoto(photo, cashier_token_), theirs = StartPhoto(photo, manager_token_);
  ASSERT_EQ(mine.status, 200);
  ASSERT_EQ(theirs.status, 200);
  const std::string my_job = jobOf(mine.body), their_job = jobOf(theirs.body);
  ASSERT_NE(my_job, their_job);
  // Another sign-in's poll finds nothing and takes nothing.
  EXPECT_NE(Poll(their_job, cashier_token_).body.find("no longer available"), std::string::npos);
  EXPECT_NE(Finished(my_job, cashier_token_).body.find("identify-result"), std::string::npos);
  // The manager's result is still there, which shows that the cashier's earlier poll of this job
  // did not use it up.
  EXPECT_NE(Finished(their_job, manager_token_).body.find("identify-result"), std::string::npos);
  // A new photo of one cashier replaces only their own waiting photo.
  auto again = StartPhoto(photo, cashier_token_);
  ASSERT_EQ(again.status, 200);
  Finished(jobOf(again.body), cashier_token_);
  // my_job no longer has a photo waiting, so this pick has no effect: no event reaches the
  // plug-in, and the audit count of 1 further down leaves no room for a row from it.
  pluginjobs::learnIdentifyPick(ctx_, deps_, my_job, "COF", cashier_);
  EXPECT_EQ(Confirmed(), "") << "the first photo went with the new start";
  // Without "view:inventory" the plug-in is not told; the till still learns.
  Grant("acme", "view:inventory", false);
  pluginjobs::learnIdentifyPick(ctx_, deps_, jobOf(again.body), "COF", cashier_);
  EXPECT_EQ(Confirmed(), "");
  EXPECT_EQ(AuditRows("ai_identify_confirmed").size(), 1u);
  Grant("acme", "view:inventory");
  // The manager's photo outlasted the cashier's second start, so this pick still works and brings
  // the audit rows from 1 to 2.
  pluginjobs::learnIdentifyPick(ctx_, deps_, their_job, "COF", manager_);
  EXPECT_NE(Confirmed().find(their_job), std::string::npos);
  EXPECT_EQ(AuditRows("ai_identify_confirmed").size(), 2u);
}

}  // namespace
}  // namespace cv::pages::pluginscreens

namespace cv::pages::pluginjobs {
namespace {

// The photos waiting for a pick: one per owner, each deleted when its time
// is up, when it is replaced or cleared; taken only for a suggested SKU.
TEST(IdentifySlots, KeepOnePhotoAnOwnerUntilItIsPickedOrItsTimeIsUp) {
  // The process id keeps test processes running side by side out of each other's folder.
  auto dir = std::filesystem::temp_directory_path() / ("cv-identify-slots-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  auto file = [&](const std::string& name) {
    auto p = (dir / name).string();
    std::ofstream(p) << "photo";
    return p;
  };
  // Waits instead of looking once, because a file dropped by a timer disappears a little after the
  // call that set the time.
  auto gone = [](const std::string& p) {
    return testsupport::Eventually([&] { return !std::filesystem::exists(p); });
  };
  // Long enough that no timer set with it fires during the test, so when such a photo vanishes it
  // was replaced, cleared, given a shorter time or discarded with the registry.
  const auto kLong = std::chrono::minutes(10);
  {
    // The registry lives in this inner block so that its destructor runs before the check on "f"
    // that follows the block.
    identifySlotRegistry slots;
    const std::string a = file("a"), b = file("b"), c = file("c"), d = file("d");
    slots.put("owner-1", "acme", "job-a", a, "image/png", {"COF"}, kLong);
    slots.put("owner-1", "acme", "job-b", b, "image/png", {"COF"}, kLong);
    EXPECT_TRUE(gone(a)) << "a newer photo of the same owner replaces the older";
    slots.put("owner-2", "acme", "job-c", c, "image/jpeg", {"TEA"}, kLong);
    EXPECT_FALSE(slots.take("job-c", "COF")) << "a SKU the job never suggested";
    EXPECT_FALSE(slots.take("job-x", "TEA"));
    // The two failed attempts above did not use the slot up: the right job with a suggested SKU
    // still gets the photo. From here the registry no longer deletes the file, and c stays until
    // the folder is removed.
    auto got = slots.take("job-c", "TEA");
    ASSERT_TRUE(got);
    EXPECT_EQ(got->plugin, "acme");
    EXPECT_EQ(got->path, c);
    EXPECT_EQ(got->ctype, "image/jpeg");
    EXPECT_TRUE(std::filesystem::exists(c)) << "the taken file is the caller's";
    EXPECT_FALSE(slots.take("job-c", "TEA")) << "taken once";

    // The result handed out restarts only its own job's time.
    slots.put("owner-3", "acme", "job-d", d, "image/png", {"COF"}, kLong);
    // owner-1 holds job-b, so naming job-d for it must do nothing. The next call does match, and
    // cuts the ten minutes of d to one millisecond. By the time d is gone, b would have been due
    // as well had the first call touched it.
    slots.handedOut("owner-1", "job-d", std::chrono::milliseconds(1));
    slots.handedOut("owner-3", "job-d", std::chrono::milliseconds(1));
    EXPECT_TRUE(gone(d));
    EXPECT_TRUE(std::filesystem::exists(b)) << "another owner's photo stays";
    slots.clear("owner-1");
    // Checked at once, without waiting, since clear has to delete the file before it returns.
    EXPECT_FALSE(std::filesystem::exists(b));

    const std::string e = file("e");
    slots.put("owner-4", "acme", "job-e", e, "image/png", {"COF"}, std::chrono::milliseconds(1));
    EXPECT_TRUE(gone(e)) << "expired";
    EXPECT_FALSE(slots.take("job-e", "COF"));
    // Left in the registry on purpose, with a long time, so that nothing but the registry's end
    // can remove it.
    slots.put("owner-5", "acme", "job-f", file("f"), "image/png", {"COF"}, kLong);
  }
  EXPECT_FALSE(std::filesystem::exists(dir / "f")) << "the registry's end discards what it held";
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace cv::pages::pluginjobs

namespace cv::pages::pluginjobs {
namespace {

// The operator a long job acts for holds only while its sign-in does: the
// same person, the same role, the session not ended.
class JobOperatorTest : public testing::PagesTest {
 protected:
  void SetUp() override {
    PagesTest::SetUp();
    // A route that exists for the test: JobOperator needs a real signed-in request, so the handler
    // binds one and leaves the result in bound_. It is registered before Serve, and its true
    // argument is what the ReadOnly check below expects to find.
    router_.Handle("GET /job-operator", [this](http::ResponseWriter& w, http::Request& r) {
      bound_ = JobOperator(deps_, r, true);
      w.WriteHeader(204);
    }, auth::kSignedInRoute);
    Serve();
  }
  std::optional<agentaction::BoundOperator> Bind(const std::string& token) {
    // Emptied first, so a request that never reaches the handler gives nullopt and not the
    // operator of an earlier call.
    bound_.reset();
    EXPECT_EQ(Get("/job-operator", token).status, 204);
    return bound_;
  }
  std::optional<agentaction::BoundOperator> bound_;
};

TEST_F(JobOperatorTest, HoldsWhileTheSignInLivesWithTheSameRole) {
  // Bind returns a copy, so later calls that overwrite bound_ leave this operator as it was.
  auto op = Bind(cashier_token_);
  ASSERT_TRUE(op && op->Live);
  EXPECT_EQ(op->Op.UserID, cashier_);
  EXPECT_EQ(op->Op.Role, "cashier");
  EXPECT_TRUE(op->ReadOnly);
  EXPECT_EQ(op->Op.Request.size(), 16u);
  EXPECT_TRUE(op->Live(ctx_));
  EXPECT_NE(Bind(cashier_token_)->Op.Request, op->Op.Request) << "each start is a request of its own";

  // A second operator is bound so that the two endings are tested apart: the cashier's by a
  // changed role, the manager's by signing out.
  auto other = Bind(manager_token_);
  ASSERT_TRUE(other);
  ASSERT_TRUE(fx_->db().Exec(ctx_, "UPDATE users SET role = 'manager' WHERE id = ?", cashier_));
  // The same operator answered true a moment ago, so Live looks at the current state on each call
  // instead of remembering what held when it was bound.
  EXPECT_FALSE(op->Live(ctx_)) << "a changed role ends it";
  deps_.AuthSvc->Logout(ctx_, manager_token_);
  EXPECT_FALSE(other->Live(ctx_)) << "signing out ends it";
}

}  // namespace
}  // namespace cv::pages::pluginjobs
