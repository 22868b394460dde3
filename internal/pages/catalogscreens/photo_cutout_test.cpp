#include "internal/pages/catalogscreens/photo_cutout.h"

#include <gtest/gtest.h>
#include <stb_image.h>
#include <stdlib.h>

#include <functional>

#include <nlohmann/json.hpp>

#include "internal/pages/encoded_images_test.h"
#include "internal/pages/pages_fixture_test.h"
#include "tests/support/log_capture.h"
#include "tests/support/loopback_http.h"

namespace cv::pages::catalogscreens {
namespace {

using testing::JPEG;
using testing::Pixel;
using testing::PNG;

// A red square in the middle of a transparent picture: what a cut-out looks like.
std::string cutOut(int w, int h) {
  // Colour is the same everywhere and only the alpha varies. For 64x48 the visible part is x 17 to
  // 47 and y 13 to 35, so the centre is opaque and every edge is clear.
  return PNG(w, h, [w, h](int x, int y) -> Pixel {
    bool in = x > w / 4 && x < 3 * w / 4 && y > h / 4 && y < 3 * h / 4;
    return {220, 20, 20, static_cast<uint8_t>(in ? 255 : 0)};
  });
}
// Every alpha is 255, so this is a valid PNG that still has to be refused as a cut-out.
std::string opaque(int w, int h) {
  return PNG(w, h, [](int, int) -> Pixel { return {10, 200, 10, 255}; });
}

// Pixels as four bytes each, row by row. at() does no bounds check, so compare w and h with the
// expected size before reading a pixel.
struct Decoded {
  int w = 0, h = 0;
  std::vector<uint8_t> px;
  Pixel at(int x, int y) const {
    // The cast comes first so that the whole product is computed as size_t. In a 512 wide tile,
    // pixel (256, 256) starts at byte (256 * 512 + 256) * 4 = 525312.
    size_t i = (static_cast<size_t>(y) * w + x) * 4;
    return {px[i], px[i + 1], px[i + 2], px[i + 3]};
  }
};
Decoded decode(const std::string& png) {
  Decoded d;
  int n = 0;
  unsigned char* p =
      stbi_load_from_memory(reinterpret_cast<const stbi_uc*>(png.data()), static_cast<int>(png.size()), &d.w, &d.h, &n, 4);
  // A body that is no picture gives a null pointer and leaves px empty. The last argument of the
  // load asks for four channels whatever the file holds, which is why the copy takes w * h * 4
  // bytes; the buffer belongs to stb and is freed here.
  if (p) {
    d.px.assign(p, p + static_cast<size_t>(d.w) * d.h * 4);
    stbi_image_free(p);
  }
  return d;
}

// Gives each test its own fake service, reply and server. The service is configured through
// process-wide environment variables, so they are set up afresh for each test.
class PhotoCutoutTest : public testing::PagesTest {
 protected:
  void SetUp() override {
    PagesTest::SetUp();
    // A provider or model from the developer's shell, or left by an earlier test, would change
    // which service is in force, so both are cleared before the endpoint is set.
    unsetenv("CV_AI_IMAGE_PROVIDER");
    unsetenv("CV_AI_IMAGE_MODEL");
    setenv("CV_AI_IMAGE_ENDPOINT", (fake_.URL() + "/").c_str(), 1);
    // ServiceTimeout() is virtual and called from SetUp, not from a constructor, so a derived
    // fixture's shorter deadline is the one used here.
    registerAICutout(router_, deps_, plugins_, {.timeout = ServiceTimeout()});
    registerCutoutTile(router_, deps_);
    // aiCutoutOffered needs a live request with its signed-in user, so a route made only for the
    // tests exposes its answer as the response body.
    router_.Handle(
        "/test/offer",
        // A failed write shows in what the test's client reads.
        [this](http::ResponseWriter& w, http::Request& r) { (void)w.Write(aiCutoutOffered(r, deps_, plugins_)); },
        auth::kSignedInRoute);
    Serve();
  }
  void TearDown() override {
    unsetenv("CV_AI_IMAGE_ENDPOINT");
    PagesTest::TearDown();
  }
  // How long the service is given: long enough that a busy machine never
  // decides a case, except where the case is the deadline itself.
  virtual std::chrono::seconds ServiceTimeout() const { return std::chrono::seconds(120); }
  // Builds the multipart body by hand: the plain fields, then the photo if there is one. nullopt
  // leaves the photo part out altogether, which is not the same as sending an empty file. The part
  // is always called photo.png with type image/png, even when the bytes are a JPEG, so the server
  // has to judge the content itself.
  http::testing::CurlResult Post(const std::string& path, const std::vector<std::pair<std::string, std::string>>& f,
                                 const std::optional<std::string>& photo, const std::string& token) {
    const std::string b = "cvcutoutboundary";
    std::string body;
    for (const auto& [k, v] : f) body += "--" + b + "\r\nContent-Disposition: form-data; name=\"" + k + "\"\r\n\r\n" + v + "\r\n";
    if (photo) {
      body += "--" + b + "\r\nContent-Disposition: form-data; name=\"photo\"; filename=\"photo.png\"\r\n"
              "Content-Type: image/png\r\n\r\n" + *photo + "\r\n";
    }
    // The final boundary carries two more dashes, which is how multipart marks the end of the
    // body.
    body += "--" + b + "--\r\n";
    return client_.Do("POST", URL(path), body, {Cookie(token), "Content-Type: multipart/form-data; boundary=" + b});
  }
  // Reads the message of a refusal, whose data must be null. Parsing does not throw, so an HTML or
  // cut-off body yields the marker text and fails the comparison with a readable message.
  static std::string errorOf(const std::string& body) {
    auto j = nlohmann::json::parse(body, nullptr, false);
    return j.is_object() && j["data"].is_null() ? j["error"].value("message", "") : "<not the envelope>";
  }

  // Declared before fake_, because members are destroyed in reverse order: the fake, whose handler
  // reads this reply, is gone before the reply is. By default the service answers a good cut-out.
  testsupport::LoopbackHTTP::Reply answer_{200, cutOut(64, 48)};
  testsupport::LoopbackHTTP fake_{[this](const std::string&) { return answer_; }};
};

// Whatever goes wrong at the service, the browser gets the same 502 and the same general text; the
// particular reason appears only in the log.
TEST_F(PhotoCutoutTest, TheServicesAnswersAreChecked) {
  struct Case {
    std::string name;
    testsupport::LoopbackHTTP::Reply reply;
    std::string logged;  // the reason in the log
  };
  // The 30 MB answer begins with the PNG signature, so that it is the size limit and not the
  // format check that refuses it.
  const Case cases[] = {
      {"a JPEG", {200, JPEG(32, 32)}, "answer is not a PNG"},
      {"an opaque PNG", {200, opaque(32, 32)}, "answer has no alpha channel"},
      {"a redirect", {302, ""}, "service answered a redirect (302), not followed"},
      {"30 MB", {200, "\x89PNG\r\n\x1A\n" + std::string(30 * 1024 * 1024, 'x')}, "answer exceeds 20 MB"},
      {"a refusal", {500, "boom"}, "service answered 500"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    answer_ = c.reply;
    http::testing::CurlResult res;
    std::string log = testsupport::Logged([&] { res = Post("/api/catalog/image/cutout", {}, JPEG(40, 40), manager_token_); });
    EXPECT_EQ(res.status, 502);
    EXPECT_EQ(errorOf(res.body), "background removal unavailable");
    EXPECT_NE(log.find("background removal failed: background removal: "), std::string::npos) << log;
    // The log is cut to 600 characters in the failure message to keep the output readable.
    EXPECT_NE(log.find(c.logged), std::string::npos) << log.substr(0, 600);
  }
}

// A service that never answers is given up at the deadline.
class PhotoCutoutStallTest : public PhotoCutoutTest {
 protected:
  std::chrono::seconds ServiceTimeout() const override { return std::chrono::seconds(3); }
};

TEST_F(PhotoCutoutStallTest, AStalledServiceIsGivenUpAtTheDeadline) {
  // The fake must be held before the post, since Post returns only once the till has answered,
  // here after the three seconds have run out. It is released before the checks, so a failed check
  // cannot leave it held.
  fake_.Hold();
  http::testing::CurlResult res;
  std::string log = testsupport::Logged([&] { res = Post("/api/catalog/image/cutout", {}, JPEG(40, 40), manager_token_); });
  fake_.Release();
  EXPECT_EQ(res.status, 502);
  EXPECT_EQ(errorOf(res.body), "background removal unavailable");
  EXPECT_NE(log.find("background removal failed: background removal: "), std::string::npos) << log;
}

// The service's reply is the same in each case, so differences between the tiles come from the
// form fields alone. The white case also sends a colour, to show that only the tile background
// uses it.
TEST_F(PhotoCutoutTest, CutOutFramedOnTheChosenBackground) {
  struct Case {
    std::string name, background, color;
    int status;
    std::string error;
    std::optional<Pixel> corner;  // the tile's corner pixel
  };
  const Case cases[] = {
      {"tile without a colour is white", "", "", 200, "", Pixel{255, 255, 255, 255}},
      {"tile on a palette colour", "tile", "#0f172a", 200, "", Pixel{0x0f, 0x17, 0x2a, 255}},
      {"transparent", "transparent", "", 200, "", Pixel{0, 0, 0, 0}},
      {"white", "white", "#0f172a", 200, "", Pixel{255, 255, 255, 255}},
      {"a colour off the palette", "tile", "#123456", 400, "invalid background", std::nullopt},
      {"a word", "tile", "red", 400, "invalid background", std::nullopt},
      {"an unknown background", "stripes", "", 400, "invalid background", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto res = Post("/api/catalog/image/cutout", {{"background", c.background}, {"tile_color", c.color}}, JPEG(64, 48),
                    manager_token_);
    // The later reads need a real tile, so a wrong status ends the test here. Refused cases leave
    // the loop before c.corner is dereferenced, as theirs is empty.
    ASSERT_EQ(res.status, c.status) << res.body;
    if (c.status != 200) {
      EXPECT_EQ(errorOf(res.body), c.error);
      continue;
    }
    EXPECT_EQ(res.Header("Content-Type"), "image/png");
    EXPECT_EQ(res.Header("Cache-Control"), "no-store");
    Decoded tile = decode(res.body);
    ASSERT_EQ(tile.w, 512);
    ASSERT_EQ(tile.h, 512);
    EXPECT_EQ(tile.at(0, 0), *c.corner);
    // Only the red channel is compared: 220 is the cut-out's own red, and none of the backgrounds
    // above has it.
    EXPECT_EQ(tile.at(256, 256)[0], 220) << "the product sits in the middle";
  }
  // Post named the file photo.png, so the .jpg in the body the service received follows from the
  // picture's content.
  EXPECT_NE(fake_.last_body().find("filename=\"photo.jpg\""), std::string::npos);
}

// Each case breaks one rule and is otherwise acceptable; the cashier, for example, sends a good
// photo. The picture that is fully transparent passes the check for transparency and fails later
// with 422, as there is nothing to frame.
TEST_F(PhotoCutoutTest, UploadsAreRefusedBeforeTheServiceIsAsked) {
  // Compared again after the loop and after the good tile: an unchanged count proves that nothing
  // reached the service.
  const int before = fake_.requests();
  struct Case {
    std::string name, path;
    std::optional<std::string> photo;
    std::string token;
    int status;
    std::string error;
  };
  const Case cases[] = {
      {"a cashier", "/api/catalog/image/cutout", JPEG(8, 8), cashier_token_, 403,
       "catalog management permission required"},
      {"no photo", "/api/catalog/image/cutout", std::nullopt, manager_token_, 400, "photo file required"},
      {"too many pixels", "/api/catalog/image/cutout", JPEG(4000, 2000), manager_token_, 400,
       "photo must be a valid JPEG or PNG"},
      {"not a picture", "/api/catalog/image/cutout", std::string("GIF89a not really"), manager_token_, 400,
       "photo must be a valid JPEG or PNG"},
      {"12 MB", "/api/catalog/image/cutout", std::string(12 * 1024 * 1024, 'x'), manager_token_, 413,
       "photo larger than 10MB"},
      {"tile: a JPEG", "/api/catalog/image/tile", JPEG(8, 8), manager_token_, 400,
       "cut-out must be a PNG with transparency"},
      {"tile: an opaque PNG", "/api/catalog/image/tile", opaque(8, 8), manager_token_, 400,
       "cut-out must be a PNG with transparency"},
      {"tile: nothing visible", "/api/catalog/image/tile", PNG(16, 16, [](int, int) -> Pixel { return {9, 9, 9, 0}; }),
       manager_token_, 422, "no product found in the photo"},
      {"tile: a cashier", "/api/catalog/image/tile", cutOut(16, 16), cashier_token_, 403,
       "catalog management permission required"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto res = Post(c.path, {}, c.photo, c.token);
    EXPECT_EQ(res.status, c.status) << res.body;
    EXPECT_EQ(errorOf(res.body), c.error);
  }
  EXPECT_EQ(fake_.requests(), before);

  auto framed = Post("/api/catalog/image/tile", {{"background", "transparent"}}, cutOut(100, 40), manager_token_);
  ASSERT_EQ(framed.status, 200) << framed.body;
  EXPECT_EQ(decode(framed.body).w, 512);
  EXPECT_EQ(fake_.requests(), before) << "the tile route never asks the service";
}

TEST_F(PhotoCutoutTest, TheOfferFollowsTheConfiguration) {
  EXPECT_EQ(Get("/test/offer", manager_token_).body, "service");
  EXPECT_EQ(Get("/test/offer", cashier_token_).body, "");
  // An unknown model does not fail the page: the offer falls back to the built-in cut-out, and the
  // service's route answers 404 for as long as the setting stands.
  setenv("CV_AI_IMAGE_MODEL", "u2net", 1);  // not one of the two
  EXPECT_EQ(Get("/test/offer", manager_token_).body, "builtin");
  auto res = Post("/api/catalog/image/cutout", {}, JPEG(8, 8), manager_token_);
  EXPECT_EQ(res.status, 404);
  EXPECT_EQ(errorOf(res.body), "background removal is not configured");
  unsetenv("CV_AI_IMAGE_MODEL");

  // The AI plug-in's image settings, read from the plug-in registry, count
  // while it is active: naming another provider turns the service off, and
  // switched off it leaves the environment in force again.
  plugins_.PluginSettings = NewInstalledPluginSettings(deps_.Db);
  // ASSERT_TRUE returns only from this lambda, so a failed statement is reported but the test goes
  // on.
  auto exec = [&](const std::string& sql) { ASSERT_TRUE(fx_->db().Exec(ctx_, sql)) << sql; };
  exec("INSERT INTO plugin_catalog (id, version, name, runtime, entrypoint, package_url, sha256, min_pos_version, "
       "api_version, published_at) VALUES ('com.corvane.integration-ai', '1.0.0', 'AI', 'wasm', 'plugin.wasm', "
       "'https://market.example/p.zip', 'abc', '2.5.0', '1.0.0', '2026-01-01T00:00:00Z')");
  exec("INSERT INTO plugins (id, name, version, entrypoint, runtime, is_active) "
       "VALUES ('com.corvane.integration-ai', 'AI', '1.0.0', 'plugin.wasm', 'wasm', 1)");
  // The column holds JSON, so the string value carries its own double quotes inside the SQL
  // quotes.
  exec("INSERT INTO plugin_settings (id, plugin_id, key, value_json) "
       "VALUES ('s1', 'com.corvane.integration-ai', 'image_provider', '\"hosted\"')");
  EXPECT_EQ(Get("/test/offer", manager_token_).body, "builtin");
  res = Post("/api/catalog/image/cutout", {}, JPEG(8, 8), manager_token_);
  EXPECT_EQ(res.status, 404) << "the plug-in's provider, not the environment's service";
  // Only the active flag changes and the setting row stays, so the offer returning to the service
  // shows that settings of an inactive plug-in are passed over.
  exec("UPDATE plugins SET is_active = 0 WHERE id = 'com.corvane.integration-ai'");
  EXPECT_EQ(Get("/test/offer", manager_token_).body, "service");
}

}  // namespace
}  // namespace cv::pages::catalogscreens
