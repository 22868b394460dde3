#include "internal/pages/static_files.h"

#include "internal/assets/assets.h"
#include "internal/auth/router.h"
#include "platform/http/http.h"

namespace cv::pages {

namespace {

constexpr std::string_view kPrefix = "/public/";

bool endsWith(std::string_view s, std::string_view suffix) { return s.ends_with(suffix); }

}  // namespace

std::string_view staticContentType(std::string_view path) {
  struct Kind {
    std::string_view ext;
    std::string_view type;
  };
  static constexpr Kind kinds[] = {
      {".js", "text/javascript; charset=utf-8"}, {".mjs", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},       {".json", "application/json"},
      {".svg", "image/svg+xml"},                 {".png", "image/png"},
      {".jpg", "image/jpeg"},                    {".jpeg", "image/jpeg"},
      {".webp", "image/webp"},                   {".ico", "image/x-icon"},
      {".woff2", "font/woff2"},                  {".woff", "font/woff"},
      {".wasm", "application/wasm"},             {".html", "text/html; charset=utf-8"},
      {".txt", "text/plain; charset=utf-8"},
  };
  for (const auto& k : kinds) {
    if (endsWith(path, k.ext)) return k.type;
  }
  return "application/octet-stream";
}

void registerStatic(auth::Router& router) {
  router.Handle(kPrefix, [](http::ResponseWriter& w, http::Request& r) {
    std::string_view name = std::string_view(r.path()).substr(kPrefix.size());
    // The embedded tree has no folders to list and no names with "..".
    std::optional<std::string_view> data;
    if (!name.empty() && name.back() != '/' && name.find("..") == std::string_view::npos) {
      data = assets::Read("public/" + std::string(name));
    }
    if (!data) {
      w.header().Set("Cache-Control", "no-cache");
      return http::NotFound(w, r);
    }
    bool versioned = !r.query().Get("v").empty();
    w.header().Set("Cache-Control", versioned ? "public, max-age=31536000, immutable" : "no-cache");
    w.header().Set("Content-Type", std::string(staticContentType(name)));
    w.header().Set("X-Content-Type-Options", "nosniff");
    if (r.method() == "HEAD") {
      w.header().Set("Content-Length", std::to_string(data->size()));
      w.WriteHeader(200);
      return;
    }
    (void)w.Write(*data);
  }, auth::kPublicRoute);
}

}  // namespace cv::pages
