/*
 * Serves two POST routes that turn an uploaded product photo into a square PNG tile: one first has
 * the configured service remove the background, the other takes a PNG that is already cut out.
 * Both go through the same steps in order: admission, form, photo, tile. Helpers that return false
 * have already written the JSON refusal, so the handler must stop there, while the photo step
 * returns its error for the handler to write. The service is built anew for each request from the
 * plugin settings read at that moment.
 */
#include "internal/pages/catalogscreens/photo_cutout.h"

#include <nlohmann/json.hpp>

#include "internal/auth/router.h"
#include "internal/base/text.h"
#include "internal/catalogtypes/item_color.h"
#include "internal/imaging/imaging.h"
#include "internal/logging/logger.h"
#include "internal/pages/authz.h"
#include "internal/pages/deps.h"
#include "internal/pages/plugin_services.h"
#include "internal/pages/page_response.h"
#include "platform/http/http.h"

namespace cv::pages::catalogscreens {

namespace {

// Covers the whole multipart body with its boundaries and other fields, so the largest photo that
// passes is a little under 10,485,760 bytes.
constexpr int64_t kCutoutBodyLimit = 10 * 1024 * 1024;
constexpr int kTileEdge = 512;

void refuseCutout(http::ResponseWriter& w, int status, std::string_view message) {
  writeJSON(w, status, nlohmann::json{{"data", nullptr}, {"error", {{"message", std::string(message)}}}});
}

// Takes exactly "#" and six hex digits of either case, and the result is opaque: "#FF8000" gives
// 255, 128, 0. The short form "#FFF" fails on its length.
std::optional<imaging::Colour> hexColor(std::string_view hex) {
  if (hex.size() != 7 || hex[0] != '#') return std::nullopt;
  uint8_t v[3];
  for (int i = 0; i < 3; ++i) {
    unsigned int byte = 0;
    for (int j = 1; j <= 2; ++j) {
      // Pair i starts at character 1 + 2i, so the middle channel (i = 1) reads characters 3 and 4.
      char c = hex[static_cast<size_t>(1 + i * 2 + j - 1)];
      int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
      if (d < 0) return std::nullopt;
      byte = byte * 16 + static_cast<unsigned int>(d);
    }
    v[i] = static_cast<uint8_t>(byte);
  }
  return imaging::Colour{v[0], v[1], v[2], 255};
}

// The tile's background: a palette colour or white for "tile", white, or
// none for "transparent"; false for anything else.
bool cutoutBackground(std::string_view background, std::string_view tile_color,
                      std::optional<imaging::Colour>& out) {
  background = TrimSpace(background);
  tile_color = TrimSpace(tile_color);
  const imaging::Colour white{255, 255, 255, 255};
  // A form without a background field counts as "tile", and without a colour as well it ends up
  // white.
  if (background.empty() || background == "tile") {
    if (tile_color.empty()) {
      out = white;
      return true;
    }
    // The palette is checked before the hex is read, so a well-formed colour outside it is
    // refused.
    if (!catalogtypes::ValidItemColor(tile_color)) return false;
    out = hexColor(tile_color);
    return out.has_value();
  }
  if (background == "white") {
    out = white;
    return true;
  }
  if (background == "transparent") {
    // An empty out means a transparent tile and is a success; only the return value tells of a
    // refusal.
    out.reset();
    return true;
  }
  return false;
}

bool admitCutout(http::ResponseWriter& w, http::Request& r, const Deps& deps) {
  if (r.method() != "POST") {
    // Has to be set before refuseCutout, which sends the response.
    w.header().Set("Allow", "POST");
    refuseCutout(w, 405, "method not allowed");
    return false;
  }
  if (!canPerform(deps, r, "catalog_management")) {
    refuseCutout(w, 403, "catalog management permission required");
    return false;
  }
  return true;
}

// The body within 10 MiB, parsed, and the background; false once refused.
bool readCutoutForm(http::ResponseWriter& w, http::Request& r, std::optional<imaging::Colour>& background) {
  // The limit must be in place before parsing, which is what reads the body.
  r.LimitBody(kCutoutBodyLimit);
  if (auto st = r.ParseMultipartForm(kCutoutBodyLimit); !st) {
    if (Is(st.error(), http::ErrBodyTooLarge) || Is(st.error(), http::ErrMessageTooLarge)) {
      refuseCutout(w, 413, "photo larger than 10MB");
    } else {
      refuseCutout(w, 400, "invalid upload");
    }
    return false;
  }
  if (!cutoutBackground(r.form().Get("background"), r.form().Get("tile_color"), background)) {
    refuseCutout(w, 400, "invalid background");
    return false;
  }
  return true;
}

struct Photo {
  std::string bytes;
  std::string content_type;  // "image/png" or "image/jpeg"
};

// The "photo" part: a PNG or JPEG whose header is within the pixel limit.
Result<Photo> readCutoutPhoto(http::Request& r) {
  auto file = r.FormFile("photo");
  // A missing part, one that cannot be opened or read, and an empty file all give the same
  // message.
  if (!file || !*file) return Fail(Error("photo file required"));
  auto reader = (*file)->Open();
  if (!reader) return Fail(Error("photo file required"));
  auto bytes = http::ReadAll(**reader, kCutoutBodyLimit);
  if (!bytes || bytes->empty()) return Fail(Error("photo file required"));
  // Only the header is judged here: a format outside the two or too many
  // pixels is refused before anything is decoded.
  std::string_view b = *bytes;
  // The leading bytes decide the type; the file name and the content type sent with the part are
  // not consulted.
  std::string type;
  if (b.starts_with("\x89PNG\r\n\x1A\n")) type = "png";
  if (b.starts_with("\xFF\xD8\xFF")) type = "jpeg";
  if (type.empty()) return Fail(Error("photo must be a valid JPEG or PNG"));
  auto decoded = imaging::DecodeBoundedFormats(b, imaging::MaxPixels, imaging::FormatSet{{type, true}});
  if (!decoded) return Fail(Error("photo must be a valid JPEG or PNG"));
  // b is a view into these bytes and must not be used once they are moved out.
  return Photo{std::move(*bytes), "image/" + type};
}

// A photo without a subject is the sender's to fix and gets 422; other failures get 500. The PNG
// is fully encoded before any header is set, so a failure can still go out as a JSON refusal.
void writeCutoutTile(http::ResponseWriter& w, const imaging::Image& img, const std::optional<imaging::Colour>& bg) {
  auto tile = imaging::SquareTile(img, bg, kTileEdge);
  if (!tile && Is(tile.error(), imaging::ErrNoSubject)) return refuseCutout(w, 422, "no product found in the photo");
  if (!tile) return refuseCutout(w, 500, "cannot build tile");
  auto png = imaging::EncodePNG(*tile);
  if (!png) return refuseCutout(w, 500, "cannot build tile");
  w.header().Set("Content-Type", "image/png");
  w.header().Set("Cache-Control", "no-store");
  w.WriteHeader(200);
  w.Write(*png).Ignore("the client hung up; there is no one left to answer");
}

void cutout(http::ResponseWriter& w, http::Request& r, const Deps& deps, const PluginServices& plugins,
            const bgremove::Options& opts) {
  if (!admitCutout(w, r, deps)) return;
  const Context& ctx = r.context();
  auto svc = cutoutService(ctx, plugins, opts);
  // Checked before the body is read, so a till without a service answers 404 without parsing the
  // upload.
  if (!svc.CanCutout()) return refuseCutout(w, 404, "background removal is not configured");
  std::optional<imaging::Colour> bg;
  if (!readCutoutForm(w, r, bg)) return;
  auto photo = readCutoutPhoto(r);
  if (!photo) return refuseCutout(w, 400, photo.error().message());
  auto cut = svc.RemoveBackground(ctx, photo->bytes, photo->content_type);
  if (!cut) {
    // The service's own words stay in the log; the page shows its own text.
    logging::L().Warnf("warning: background removal failed: {}", cut.error());
    return refuseCutout(w, 502, "background removal unavailable");
  }
  writeCutoutTile(w, *cut, bg);
}

void tile(http::ResponseWriter& w, http::Request& r, const Deps& deps) {
  if (!admitCutout(w, r, deps)) return;
  std::optional<imaging::Colour> bg;
  if (!readCutoutForm(w, r, bg)) return;
  auto photo = readCutoutPhoto(r);
  if (!photo) return refuseCutout(w, 400, photo.error().message());
  // Only a PNG is decoded. A JPEG cannot hold transparency, so it is turned into a failure here
  // and shares the refusal below with a broken or fully opaque PNG.
  auto decoded = photo->content_type == "image/png"
                     ? imaging::DecodeBoundedFormats(photo->bytes, imaging::MaxPixels, imaging::FormatSet{{"png", true}})
                     : Result<imaging::Decoded>(Fail(Error("not a png")));
  if (!decoded || !bgremove::HasTransparency(decoded->image)) {
    return refuseCutout(w, 400, "cut-out must be a PNG with transparency");
  }
  writeCutoutTile(w, decoded->image, bg);
}

}  // namespace

bgremove::Service cutoutService(const Context& ctx, const PluginServices& plugins, bgremove::Options opts) {
  std::optional<std::vector<bgremove::PluginSetting>> plugin;
  // Without a settings source, plugin stays empty and Resolve has to settle the configuration
  // without it.
  if (plugins.PluginSettings) plugin = plugins.PluginSettings->Of(ctx, bgremove::kAIPluginID);
  return bgremove::Service::New(bgremove::Resolve(plugin), std::move(opts));
}

// An empty string means the user may not manage the catalogue, so no cut-out is offered. Otherwise
// the answer names which kind to use, "builtin" when no service is configured.
std::string aiCutoutOffered(http::Request& r, const Deps& deps, const PluginServices& plugins) {
  if (!canPerform(deps, r, "catalog_management")) return "";
  return cutoutService(r.context(), plugins).CanCutout() ? "service" : "builtin";
}

void noteCutoutOverride() {
  // Built from the environment alone, so the note appears even where the plugin's settings would
  // win.
  if (bgremove::Service::New(bgremove::FromEnv()).CanCutout()) {
    logging::L().Infof(
        "background-removal env override present (CV_AI_IMAGE_*) — the AI plugin's image settings take precedence "
        "when it is active and sets them");
  }
}

// The handler keeps its own copy of opts but only references to deps and plugins, which must
// outlive the router.
void registerAICutout(auth::Router& router, const Deps& deps, const PluginServices& plugins, bgremove::Options opts) {
  router.Handle(
      "/api/catalog/image/cutout",
      [&deps, opts, &plugins](http::ResponseWriter& w, http::Request& r) { cutout(w, r, deps, plugins, opts); },
      auth::kSignedInRoute);
}

// Takes no plugin services, so this route works even where no removal service is configured.
void registerCutoutTile(auth::Router& router, const Deps& deps) {
  router.Handle(
      "/api/catalog/image/tile", [&deps](http::ResponseWriter& w, http::Request& r) { tile(w, r, deps); },
      auth::kSignedInRoute);
}

}  // namespace cv::pages::catalogscreens
