#pragma once
// Background removal through the shop's own service ("POST <endpoint>/api/remove",
// a multipart "file" and "model", answering a PNG with transparency). A Service
// is made afresh for every request from the configuration in force, so a changed
// setting applies at once. Every answer is checked before it is trusted: no
// redirect is followed, at most 20 MiB are read, and only a PNG within the pixel
// limit that really has transparent pixels counts as a cut-out.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/error.h"

namespace cv {
class Context;
}
namespace cv::imaging {
struct Image;
}
namespace cv::netaccess {
class Transport;
}

namespace cv::bgremove {

inline constexpr std::string_view kAIPluginID = "com.corvane.integration-ai";
inline constexpr std::string_view kSelfHosted = "self_hosted";
inline constexpr std::string_view kDefaultModel = "birefnet-general-lite";
inline constexpr size_t kMaxAnswerBytes = 20 * 1024 * 1024;
inline constexpr std::chrono::seconds kCutoutTimeout{90};

struct ImageConfig {
  std::string Provider, Endpoint, Model;
  bool operator==(const ImageConfig&) const = default;
};

// "birefnet-general-lite" and "u2netp".
bool ImageModelAllowed(std::string_view model);

// "CV_AI_IMAGE_PROVIDER" (lower-cased, default "self_hosted"),
// "CV_AI_IMAGE_ENDPOINT" and "CV_AI_IMAGE_MODEL" (default
// "birefnet-general-lite"), trimmed; all empty without an endpoint.
ImageConfig FromEnv();

// One stored setting of the AI plug-in: its key and raw value (a JSON string
// or plain text).
using PluginSetting = std::pair<std::string, std::string>;
// The image configuration the plug-in's settings give, or nothing when they
// do not count (a self-hosted provider without an endpoint).
std::optional<ImageConfig> FromPluginSettings(const std::vector<PluginSetting>& settings);
// The plug-in's settings when it counts, else the environment. plugin holds
// the settings of an installed and active AI plug-in, or nothing.
ImageConfig Resolve(const std::optional<std::vector<PluginSetting>>& plugin);

struct Options {
  std::chrono::nanoseconds timeout = kCutoutTimeout;
  // The outbound guard over the platform's transport when absent.
  std::shared_ptr<netaccess::Transport> transport;
};

class Service {
 public:
  class Cutter {
   public:
    virtual ~Cutter() = default;
    virtual Result<imaging::Image> removeBackground(const Context& ctx, std::string_view photo,
                                                    std::string_view content_type) const = 0;
  };

  // A service that cuts out only for the self-hosted provider with a usable
  // http(s) endpoint and an allowed model (empty means the default).
  static Service New(std::string_view provider, std::string_view endpoint, std::string_view model,
                     Options opts = {});
  static Service New(const ImageConfig& cfg, Options opts = {}) {
    return New(cfg.Provider, cfg.Endpoint, cfg.Model, std::move(opts));
  }

  bool CanCutout() const { return cutter_ != nullptr; }
  // The photo's cut-out with transparency, or why there is none.
  Result<imaging::Image> RemoveBackground(const Context& ctx, std::string_view photo,
                                          std::string_view content_type) const;

 private:
  std::shared_ptr<const Cutter> cutter_;
};

// Whether any pixel is not fully opaque.
bool HasTransparency(const imaging::Image& img);

}  // namespace cv::bgremove
