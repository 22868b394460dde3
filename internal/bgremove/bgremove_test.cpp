/*
 * Tests which configuration wins and what a single cut-out request sends and returns. The first
 * test runs a table of cases through Resolve and Service::New, with Env setting the process's
 * variables for each row. The second posts to an HTTP server on the loopback address that answers
 * with a generated PNG, then looks at the request the server recorded. Environment variables
 * belong to the whole process, so tests that read them must not run side by side in it.
 */
#include "internal/bgremove/bgremove.h"

#include <gtest/gtest.h>
#include <stb_image_write.h>
#include <stdlib.h>

#include "internal/base/context.h"
#include "internal/imaging/imaging.h"
#include "tests/support/loopback_http.h"

namespace cv::bgremove {
namespace {

void appendTo(void* sink, void* data, int size) {
  // The PNG writer hands its output to this callback with the sink it was given; appending keeps
  // the result whole however many pieces it comes in.
  static_cast<std::string*>(sink)->append(static_cast<const char*>(data), static_cast<size_t>(size));
}

// A PNG whose left half is transparent.
std::string halfClearPNG(int w, int h) {
  // Four bytes a pixel, row after row, which is why the writer gets a stride of w * 4. With w = 8
  // the columns 0 to 3 have alpha 0; a width of 1 would have no clear column, as w / 2 is 0.
  std::vector<uint8_t> px;
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) px.insert(px.end(), {200, 30, 30, static_cast<uint8_t>(x < w / 2 ? 0 : 255)});
  }
  std::string out;
  EXPECT_TRUE(stbi_write_png_to_func(appendTo, &out, w, h, 4, px.data(), w * 4));
  return out;
}

// Sets the image variables for one test and removes them afterwards.
class Env {
 public:
  Env(const char* provider, const char* endpoint, const char* model) {
    set("CV_AI_IMAGE_PROVIDER", provider);
    set("CV_AI_IMAGE_ENDPOINT", endpoint);
    set("CV_AI_IMAGE_MODEL", model);
  }
  // The variables are removed, not put back to what they were before the test.
  ~Env() {
    for (const char* n : {"CV_AI_IMAGE_PROVIDER", "CV_AI_IMAGE_ENDPOINT", "CV_AI_IMAGE_MODEL"}) unsetenv(n);
  }

 private:
  static void set(const char* name, const char* v) {
    if (v) {
      setenv(name, v, 1);
    } else {
      // A null value means unset, so that a variable inherited from the shell cannot change a case
      // that expects none.
      unsetenv(name);
    }
  }
};

TEST(Config, PluginSettingsThenEnvironment) {
  using Settings = std::vector<PluginSetting>;
  // want and cuts are separate because Resolve passes on a model or endpoint it does not judge;
  // Service::New is what refuses it. The model "u2net" therefore appears in want while cuts is
  // false.
  struct Case {
    std::string name;
    const char *provider, *endpoint, *model;  // the environment
    std::optional<Settings> plugin;           // an active plug-in's settings
    ImageConfig want;
    bool cuts;
  };
  const Case cases[] = {
      {"nothing configured", nullptr, nullptr, nullptr, std::nullopt, {}, false},
      {"environment defaults", nullptr, " http://127.0.0.1:7000/ ", nullptr, std::nullopt,
       {"self_hosted", "http://127.0.0.1:7000/", "birefnet-general-lite"}, true},
      {"provider lower-cased", " SELF_HOSTED ", "http://h:1", "u2netp", std::nullopt,
       {"self_hosted", "http://h:1", "u2netp"}, true},
      {"a model outside the two", nullptr, "http://h:1", "u2net", std::nullopt, {"self_hosted", "http://h:1", "u2net"},
       false},
      {"an endpoint with a query", nullptr, "http://h:1/?x=1", nullptr, std::nullopt,
       {"self_hosted", "http://h:1/?x=1", "birefnet-general-lite"}, false},
      {"another provider", "cloudy", "http://h:1", nullptr, std::nullopt, {"cloudy", "http://h:1", "birefnet-general-lite"},
       false},
      {"the plug-in's endpoint wins", nullptr, "http://env:1", nullptr,
       Settings{{"image_endpoint", "\"http://plugin:2\""}}, {"self_hosted", "http://plugin:2", "birefnet-general-lite"},
       true},
      {"raw values in quotes, the later row wins", nullptr, nullptr, nullptr,
       Settings{{"image_endpoint", "http://a:1"}, {"image_endpoint", "\"http://b:2 "}, {"image_model", "\"u2netp\""}},
       {"self_hosted", "http://b:2", "u2netp"}, true},
      {"self-hosted without an endpoint falls back", nullptr, "http://env:1", nullptr,
       Settings{{"image_provider", "\"self_hosted\""}, {"image_endpoint", "\"\""}},
       {"self_hosted", "http://env:1", "birefnet-general-lite"}, true},
      {"another provider in the plug-in turns it off", nullptr, "http://env:1", nullptr,
       Settings{{"image_provider", "\"hosted\""}}, {"hosted", "", ""}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Has to exist before Resolve reads the variables, and lasts until the end of the row.
    Env env(c.provider, c.endpoint, c.model);
    ImageConfig got = Resolve(c.plugin);
    EXPECT_EQ(got, c.want) << got.Provider << " " << got.Endpoint << " " << got.Model;
    EXPECT_EQ(Service::New(got).CanCutout(), c.cuts);
  }
}

TEST(Service, PostsThePhotoToTheServiceOnce) {
  testsupport::LoopbackHTTP fake([](const std::string&) { return testsupport::LoopbackHTTP::Reply{200, halfClearPNG(8, 4)}; });
  // The added slash checks that the request line below still has a single one before "api".
  auto svc = Service::New("self_hosted", fake.URL() + "/", "u2netp");
  ASSERT_TRUE(svc.CanCutout());
  Context ctx;
  // These bytes are no real JPEG: the photo is passed on without being decoded, and only the
  // answer has to be a picture.
  auto img = svc.RemoveBackground(ctx, "JPEGBYTES", "image/jpeg");
  ASSERT_TRUE(img) << img.error().message();
  EXPECT_EQ(img->Width, 8);
  EXPECT_TRUE(HasTransparency(*img));
  const std::string head = fake.last_head(), body = fake.last_body();
  EXPECT_TRUE(head.starts_with("POST /api/remove HTTP/1.1")) << head;
  EXPECT_NE(head.find("Accept: image/png"), std::string::npos);
  EXPECT_NE(body.find("name=\"file\"; filename=\"photo.jpg\"\r\nContent-Type: image/jpeg\r\n\r\nJPEGBYTES"),
            std::string::npos)
      << body;
  EXPECT_NE(body.find("name=\"model\"\r\n\r\nu2netp\r\n"), std::string::npos) << body;

  EXPECT_EQ(svc.RemoveBackground(ctx, "", "image/png").error().message(), "photo required");
  EXPECT_EQ(Service::New("self_hosted", "", "").RemoveBackground(ctx, "x", "image/png").error().message(),
            "background removal not configured");
  // The two failing calls above stop before the network, so the server has still seen just the
  // first request.
  EXPECT_EQ(fake.requests(), 1);
}

}  // namespace
}  // namespace cv::bgremove
