/*
 * Settles which image service to use and sends it a photo to get a cut-out back. Resolve gives an
 * ImageConfig from the plug-in's settings or the environment, and Service::New gives the Service a
 * cutter only when provider, endpoint and model all pass. A refused configuration raises no error
 * at that point; it shows in CanCutout and as the error of RemoveBackground. The cutter posts one
 * multipart request and gives up at the first test the answer fails: status, size, PNG signature,
 * decoding, transparency.
 */
#include "internal/bgremove/bgremove.h"

#include <algorithm>
#include <cstdlib>
#include <random>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "internal/base/context.h"
#include "internal/base/text.h"
#include "internal/imaging/imaging.h"
#include "internal/netaccess/http.h"
#include "internal/plugins/manifest/manifest.h"

namespace cv::bgremove {

namespace {

std::string envTrimmed(const char* name) {
  // An unset variable and a blank one both come out empty, so the defaults apply to either.
  const char* v = std::getenv(name);
  return v ? std::string(TrimSpace(v)) : std::string();
}

// A stored value is a JSON string, or plain text perhaps still in quotes.
std::string settingText(const std::string& raw) {
  try {
    auto j = nlohmann::json::parse(raw);
    if (j.is_string()) return std::string(TrimSpace(j.get<std::string>()));
  } catch (const nlohmann::json::exception&) {
  }
  // Each end is stripped on its own, so a quote without a partner goes as well.
  std::string_view v = raw;
  while (v.starts_with('"')) v.remove_prefix(1);
  while (v.ends_with('"')) v.remove_suffix(1);
  return std::string(TrimSpace(v));
}

std::string boundary() {
  std::random_device rd;
  // The boundary must not occur inside the photo, or the file part would end early; 96 random bits
  // make that practically impossible.
  return fmt::format("cv-cutout-{:08x}{:08x}{:08x}", rd(), rd(), rd());
}

// Expects an address without a trailing slash and a model already allowed, as Service::New passes
// them.
class rembgCutter final : public Service::Cutter {
 public:
  rembgCutter(std::string base, std::string model, Options opts)
      : base_(std::move(base)),
        model_(std::move(model)),
        client_(opts.transport ? opts.transport : std::make_shared<netaccess::guardTransport>(), opts.timeout) {}

  Result<imaging::Image> removeBackground(const Context& ctx, std::string_view photo,
                                          std::string_view content_type) const override {
    // Types are compared exactly; any other type is sent under this generic pair instead of being
    // refused, and the caller's text never enters the part header.
    std::string name = "photo.bin", type = "application/octet-stream";
    if (content_type == "image/png") {
      name = "photo.png";
      type = "image/png";
    } else if (content_type == "image/jpeg") {
      name = "photo.jpg";
      type = "image/jpeg";
    }
    const std::string b = boundary();
    std::string body;
    body.reserve(photo.size() + 512);
    body += fmt::format("--{}\r\nContent-Disposition: form-data; name=\"file\"; filename=\"{}\"\r\nContent-Type: {}\r\n\r\n",
                        b, name, type);
    body += photo;
    body += fmt::format("\r\n--{}\r\nContent-Disposition: form-data; name=\"model\"\r\n\r\n{}\r\n--{}--\r\n", b, model_, b);

    netaccess::Request req;
    req.method = "POST";
    req.url = base_ + "/api/remove";
    req.headers = {{"Content-Type", "multipart/form-data; boundary=" + b}, {"Accept", "image/png"}};
    // The size is read before the next statement moves the body away.
    req.content_length = static_cast<int64_t>(body.size());
    req.body = netaccess::StringBody(std::move(body));
    // One byte more than is permitted, so that an answer of exactly 20 MiB can be told from a
    // longer one in the size test below.
    req.max_response_body = kMaxAnswerBytes + 1;
    auto res = client_.Do(ctx, req);
    if (!res) return Fail(Wrap(res.error(), "background removal"));
    if (res->status >= 300 && res->status <= 399) {
      return Fail(Errorf("background removal: service answered a redirect ({}), not followed", res->status));
    }
    if (res->status < 200 || res->status > 299) {
      return Fail(Errorf("background removal: service answered {}", res->status));
    }
    if (res->body.size() > kMaxAnswerBytes) {
      return Fail(Errorf("background removal: answer exceeds {} MB", kMaxAnswerBytes / (1024 * 1024)));
    }
    // Tested ahead of decoding, so that an error page sent with status 200 is reported as not
    // being a PNG.
    if (!std::string_view(res->body).starts_with("\x89PNG\r\n\x1A\n")) {
      return Fail(Error("background removal: answer is not a PNG"));
    }
    auto decoded = imaging::DecodeBoundedFormats(res->body, imaging::MaxPixels, imaging::FormatSet{{"png", true}});
    if (!decoded) return Fail(Wrap(decoded.error(), "background removal: answer is not a usable PNG"));
    // A fully opaque picture has had nothing removed, so it is an error and not a result.
    if (!HasTransparency(decoded->image)) {
      return Fail(Error("background removal: answer has no alpha channel (opaque image)"));
    }
    return std::move(decoded->image);
  }

 private:
  std::string base_, model_;
  netaccess::Client client_;
};

}  // namespace

bool ImageModelAllowed(std::string_view model) { return model == kDefaultModel || model == "u2netp"; }

ImageConfig FromEnv() {
  ImageConfig c{ToLowerASCII(envTrimmed("CV_AI_IMAGE_PROVIDER")), envTrimmed("CV_AI_IMAGE_ENDPOINT"),
                envTrimmed("CV_AI_IMAGE_MODEL")};
  // Without an endpoint the provider and model are dropped too; the empty provider then makes
  // Service::New give no cutter.
  if (c.Endpoint.empty()) return {};
  if (c.Provider.empty()) c.Provider = kSelfHosted;
  if (c.Model.empty()) c.Model = kDefaultModel;
  return c;
}

std::optional<ImageConfig> FromPluginSettings(const std::vector<PluginSetting>& settings) {
  ImageConfig c;
  // A later row with the same key replaces the earlier one, and unknown keys are passed over.
  for (const auto& [key, raw] : settings) {
    if (key == "image_provider") c.Provider = settingText(raw);
    if (key == "image_endpoint") c.Endpoint = settingText(raw);
    if (key == "image_model") c.Model = settingText(raw);
  }
  if (c.Provider.empty()) c.Provider = kSelfHosted;
  // Another provider still counts as a configuration, so Resolve does not turn to the environment
  // and cutting out is off, even with CV_AI_IMAGE_ENDPOINT set.
  if (c.Provider != kSelfHosted) return c;
  if (c.Endpoint.empty()) return std::nullopt;
  if (c.Model.empty()) c.Model = kDefaultModel;
  return c;
}

ImageConfig Resolve(const std::optional<std::vector<PluginSetting>>& plugin) {
  if (plugin) {
    if (auto c = FromPluginSettings(*plugin)) return *c;
  }
  return FromEnv();
}

Service Service::New(std::string_view provider, std::string_view endpoint, std::string_view model, Options opts) {
  Service s;
  if (provider != kSelfHosted || !plugins::manifest::ValidEndpointURL(endpoint)) return s;
  std::string m = model.empty() ? std::string(kDefaultModel) : std::string(model);
  if (!ImageModelAllowed(m)) return s;
  std::string base(endpoint);
  if (base.ends_with('/')) base.pop_back();
  s.cutter_ = std::make_shared<rembgCutter>(std::move(base), std::move(m), std::move(opts));
  return s;
}

Result<imaging::Image> Service::RemoveBackground(const Context& ctx, std::string_view photo,
                                                 std::string_view content_type) const {
  if (!cutter_) return Fail(Error("background removal not configured"));
  if (photo.empty()) return Fail(Error("photo required"));
  return cutter_->removeBackground(ctx, photo, content_type);
}

bool HasTransparency(const imaging::Image& img) {
  // Pixels are four bytes with alpha last, so the walk starts at 3. An alpha of 254 is enough, and
  // an image without pixels has no transparency.
  for (size_t i = 3; i < img.Pix.size(); i += 4) {
    if (img.Pix[i] != 255) return true;
  }
  return false;
}

}  // namespace cv::bgremove
