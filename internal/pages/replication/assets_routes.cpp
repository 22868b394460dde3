// The main till's picture folders as the other tills copy them: a listing
// and the files one by one, for a till of this shop only.

#include <nlohmann/json.hpp>


#include "internal/auth/router.h"
#include "internal/config/config.h"
#include "internal/pages/deps.h"
#include "internal/pages/errors.h"
#include "internal/pages/page_response.h"
#include "internal/pages/replication/mirror_routes.h"
#include "internal/pages/static_files.h"
#include "internal/pages/sync_auth.h"
#include "internal/replication/assets.h"
#include "platform/http/http.h"

namespace cv::pages::replication {

namespace {

namespace rp = ::cv::replication;

// When this returns false the 401 is already written, so the caller has to return at once and
// leave w alone.
bool admitted(http::ResponseWriter& w, http::Request& r, const Deps& d) {
  syncAuth who = syncTill(w, r, TillsRepo(), *d.Db);
  if (who.ok()) return true;
  writeJSON(w, 401, nlohmann::json{{"data", nullptr}, {"error", "unauthorized"}});
  return false;
}

// DataDir "/data" and scope "items" give /data/public/assets/items. Without a Cfg the path is
// relative, so it resolves against the working directory.
std::filesystem::path scopeRoot(const Deps& d, std::string_view scope) {
  return std::filesystem::path(d.Cfg ? d.Cfg->DataDir : "") / "public" / "assets" / std::string(scope);
}

void list(http::ResponseWriter& w, http::Request& r, const Deps& d, std::string_view scope) {
  if (!admitted(w, r, d)) return;
  w.header().Set("Content-Type", "application/json");
  w.WriteHeader(200);
  w.Write(rp::AssetListingJSON(rp::ListAssets(scopeRoot(d, scope))))
      .Ignore("the client hung up; there is no one left to answer");
}

void file(http::ResponseWriter& w, http::Request& r, const Deps& d, std::string_view scope) {
  if (!admitted(w, r, d)) return;
  r.ParseForm().Ignore("a body that does not parse reads as an empty form, which the checks below treat as missing");
  // The path comes from the request, so it goes through safeAssetPath before any disk access; no
  // result ends in a 400.
  auto path = rp::safeAssetPath(scopeRoot(d, scope), r.form().Get("path"));
  if (!path) return http::PlainError(w, localizedText(r, "sync.error.bad_path"), 400);
  std::error_code ec;
  // The link test comes first because is_regular_file follows links and would accept one. If
  // file_size fails it returns the largest uintmax_t, which is over the limit, so that case ends
  // in the 404 too.
  if (std::filesystem::is_symlink(*path, ec) || !std::filesystem::is_regular_file(*path, ec) ||
      std::filesystem::file_size(*path, ec) > rp::kMaxAssetBytes) {
    return http::PlainError(w, "404 page not found", 404);
  }
  // The standard file answer: byte ranges, last-modified and conditional requests.
  fallbackFS one(path->parent_path().string(), "", "");
  // A till may keep its copy but must revalidate it before use, which the conditional requests
  // make cheap.
  w.header().Set("Cache-Control", "no-cache");
  serveStaticFile(w, r, one, path->filename().string());
}

}  // namespace

void registerSyncAssets(auth::Router& router, const Deps& deps) {
  // The handlers keep the scope view and the address of deps. The views point at string literals,
  // which live as long as the program; deps has to outlive the router.
  for (std::string_view scope : {"items", "categories"}) {
    std::string base = scope == "items" ? "/api/sync/assets" : "/api/sync/assets/categories";
    router.Handle("GET " + base, [d = &deps, scope](http::ResponseWriter& w, http::Request& r) { list(w, r, *d, scope); },
                  auth::kPeerRoute);
    router.Handle("GET " + base + "/file",
                  [d = &deps, scope](http::ResponseWriter& w, http::Request& r) { file(w, r, *d, scope); },
                  auth::kPeerRoute);
  }
}

}  // namespace cv::pages::replication
