// The item and variant photo routes.
#include "internal/pages/form_values.h"
#include "internal/pages/catalogscreens/item_photos.h"

#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

#include <nlohmann/json.hpp>

#include "internal/auth/router.h"
#include "internal/base/text.h"
#include "internal/catalog/catalog_repo.h"
#include "internal/catalog/errors.h"
#include "internal/db/db.h"
#include "internal/render/shell.h"
#include "internal/iconid/icon_library.h"
#include "internal/imaging/imaging.h"
#include "internal/itemimages/itemimages.h"
#include "internal/logging/logger.h"
#include "internal/pages/authz.h"
#include "internal/pages/catalogscreens/catalog_page.h"
#include "internal/pages/catalogscreens/catalog_variants.h"
#include "internal/pages/catalogedit/item_picture.h"
#include "internal/pages/deps.h"
#include "internal/pages/plugin_services.h"
#include "internal/pages/sale_services.h"
#include "internal/pages/errors.h"
#include "internal/pages/page_response.h"
#include "internal/pages/route_bind.h"
#include "internal/pages/shop_icons.h"
#include "internal/pos/service.h"
#include "internal/pos/session_manager.h"
#include "internal/tilegrid/buttons.h"
#include "platform/http/http.h"

namespace cv::pages::catalogscreens {

using catalogedit::ClearItemPicture;
using catalogedit::RefreshBasketPhoto;
using catalogedit::RemoveItemUpload;
using catalogedit::StoreItemPhoto;

namespace {

// 10 MiB, or 10,485,760 bytes. It is passed to the form parser and is also the cap on what
// readPhoto takes from the file part.
constexpr int64_t kUploadLimit = 10 * 1024 * 1024;

// Every handler here calls this first and stops on false, by which time the refusal has been
// written. The method is checked before the permission, and a 405 names the accepted method in
// Allow.
bool admitPhotoRoute(http::ResponseWriter& w, http::Request& r, const Deps& deps, std::string_view method) {
  if (r.method() != method) {
    w.header().Set("Allow", std::string(method));
    http::PlainError(w, "method not allowed", 405);
    return false;
  }
  if (!canPerform(deps, r, "catalog_management")) {
    LocalizedError(w, r, 403, "common.error.manager_or_admin_required");
    return false;
  }
  return true;
}

// The "image" part as a thumbnail; false once the refusal is written.
bool readPhoto(http::ResponseWriter& w, http::Request& r, imaging::Image& out) {
  // Both callers have parsed the multipart form before they come here.
  auto file = r.FormFile("image");
  if (!file || !*file) {
    http::PlainError(w, "image file required", 400);
    return false;
  }
  auto reader = (*file)->Open();
  std::string bytes;
  if (reader) {
    // A longer part is cut here and then fails to decode.
    std::array<char, 64 * 1024> buf{};
    while (static_cast<int64_t>(bytes.size()) < kUploadLimit) {
      // Asks for a full 64 KiB or for whatever is left below the limit, so bytes can never grow
      // past it. With full reads the limit is reached after 160 rounds.
      const size_t want = std::min(buf.size(), static_cast<size_t>(kUploadLimit - static_cast<int64_t>(bytes.size())));
      auto n = (*reader)->Read(std::span<char>(buf.data(), want));
      if (!n) {
        // A read error replaces the opened reader, so a failed open and a failed read end in the
        // same refusal below.
        reader = Fail(n.error());
        break;
      }
      // Zero bytes means the end of the part.
      if (*n == 0) break;
      bytes.append(buf.data(), *n);
    }
  }
  if (!reader) {
    LocalizedError(w, r, 400, "catalog.error.image_invalid");
    return false;
  }
  auto img = imaging::PrepareThumb(bytes);
  if (!img) {
    // Too many pixels gets its own message, since a smaller picture would help there; any other
    // failure counts as an unreadable image.
    LocalizedError(w, r, 400,
                   Is(img.error(), imaging::ErrTooManyPixels) ? "catalog.error.image_too_large" : "catalog.error.image_invalid");
    return false;
  }
  out = std::move(*img);
  return true;
}

// The item named by "item_id" must be usable in a path and exist.
bool itemFor(http::ResponseWriter& w, http::Request& r, const Deps& deps, std::string& out) {
  // The id is checked for its form before the database is asked, as it later becomes part of a
  // file path. On false, out may already hold the refused id, so callers must not use it.
  out = formValue(r, "item_id");
  if (!itemimages::ValidID(out)) {
    http::PlainError(w, "valid item_id required", 400);
    return false;
  }
  auto exists = catalog::CatalogRepo().ItemExists(r.context(), *deps.Db, out);
  if (!exists || !*exists) {
    http::PlainError(w, "item not found", 404);
    return false;
  }
  return true;
}

// The library key "spirits" becomes the asset prefix followed by "spirits.svg". pickIcon stores
// this path and iconByTilePath compares with it, so a change here would leave stored paths
// unrecognised.
std::string tilePath(std::string_view key) { return fmt::format("{}{}.svg", iconid::kLibraryAssetPrefix, key); }

// The reverse of tilePath: it builds the path of each library icon and compares, instead of
// cutting the key out of the string. An uploaded photo's path matches none and gives null.
const iconid::LibraryIcon* iconByTilePath(std::string_view path) {
  for (const auto& icon : iconid::Library()) {
    if (tilePath(icon.Key) == path) return &icon;
  }
  return nullptr;
}

// Searches by the icon's id, such as "tabler:glass-gin", and not by its library key. An empty id
// means no icon and gives null at once.
const iconid::LibraryIcon* iconByID(std::string_view id) {
  if (id.empty()) return nullptr;
  for (const auto& icon : iconid::Library()) {
    if (icon.ID == id) return &icon;
  }
  return nullptr;
}

// The form has to be parsed before item_id can be read, and the photo is only decoded once the
// item is known to exist. Basket and row are refreshed after the store has succeeded, so that they
// show the new picture.
void uploadItemPhoto(http::ResponseWriter& w, http::Request& r, const Deps& deps, const SaleServices& sale) {
  if (!admitPhotoRoute(w, r, deps, "POST")) return;
  if (!r.ParseMultipartForm(kUploadLimit)) return LocalizedError(w, r, 400, "common.error.invalid_upload");
  std::string item;
  if (!itemFor(w, r, deps, item)) return;
  imaging::Image img;
  if (!readPhoto(w, r, img)) return;
  const Context& ctx = r.context();
  catalog::CatalogRepo repo;
  if (auto st = StoreItemPhoto(ctx, repo, *deps.Db, item, img); !st) {
    return LogAndLocalizedError(w, r, 500, "catalog.error.server", "catalog", st.error());
  }
  RefreshBasketPhoto(ctx, deps, sale, repo, *deps.Db, item);
  const std::string admin[] = {"admin"};
  deps.NudgeLink(admin);
  writeRowOOB(w, r, deps, item, false);
}

// Works like the item upload, but answers with the variants panel drawn again and leaves the
// basket alone.
void uploadVariantPhoto(http::ResponseWriter& w, http::Request& r, const Deps& deps, const PluginServices& plugins) {
  if (!admitPhotoRoute(w, r, deps, "POST")) return;
  if (!r.ParseMultipartForm(kUploadLimit)) return LocalizedError(w, r, 400, "common.error.invalid_upload");
  const std::string variant = formValue(r, "variant_id");
  if (!itemimages::ValidID(variant)) return http::PlainError(w, "valid variant_id required", 400);
  const Context& ctx = r.context();
  auto owner = catalog::CatalogRepo().ItemIDForVariant(ctx, *deps.Db, variant);
  // The outer check is a failed query, the inner one a variant that has no owner; both answer 404.
  if (!owner || !*owner) return http::PlainError(w, "variant not found", 404);
  // The folder follows the variant's own item: a panel naming another item
  // would file the photo under the wrong one.
  const std::string item = formValue(r, "panelItem");
  // Both ids must be fit for a path, and the panel's item must be the owner. If the variant
  // belongs to item A and the panel sends B, the answer is 400 and nothing is written.
  if (!itemimages::ValidID(item) || !itemimages::ValidID(**owner) || item != **owner) {
    return http::PlainError(w, "valid panelItem required", 400);
  }
  imaging::Image img;
  if (!readPhoto(w, r, img)) return;
  // The path follows from the two ids, and this handler records nothing about the photo in the
  // database.
  if (auto st = imaging::WriteThumbPNG(img, itemimages::VariantThumbFile(item, variant)); !st) {
    return LogAndLocalizedError(w, r, 500, "catalog.error.server", "catalog", st.error());
  }
  const std::string admin[] = {"admin"};
  deps.NudgeLink(admin);
  renderVariantsPanel(w, r, deps, plugins, item, false);
}

// An empty value or "none" clears the picture; anything else must be a known library key. The key
// is checked before it is built into a path, so an unknown one never reaches the database.
void pickIcon(http::ResponseWriter& w, http::Request& r, const Deps& deps, const SaleServices& sale) {
  if (!admitPhotoRoute(w, r, deps, "POST")) return;
  if (!r.ParseForm()) return LocalizedError(w, r, 400, "catalog.error.invalid_request");
  std::string item;
  if (!itemFor(w, r, deps, item)) return;
  const Context& ctx = r.context();
  catalog::CatalogRepo repo;
  const std::string icon = formValue(r, "icon");
  if (icon.empty() || icon == "none") {
    if (auto st = ClearItemPicture(ctx, repo, *deps.Db, item); !st) {
      return LogAndLocalizedError(w, r, 500, "catalog.error.server", "catalog", st.error());
    }
  } else {
    if (!iconid::ByKey(icon)) return http::PlainError(w, "unknown icon", 400);
    auto kept = repo.PickItemIcon(ctx, *deps.Db, item, tilePath(icon));
    // itemFor found the item a moment ago, but it can be gone by the time of this write, so not
    // found is handled again.
    if (!kept && Is(kept.error(), catalog::ErrItemNotFound)) return http::PlainError(w, "item not found", 404);
    if (!kept) return LogAndLocalizedError(w, r, 500, "catalog.error.server", "catalog", kept.error());
    // True means the uploaded photo stays the item's picture, so its file must remain and the page
    // is told through the trigger. Otherwise the icon has taken over and the uploaded file is
    // removed, after the database has been changed.
    if (*kept) {
      w.header().Set("HX-Trigger", "item-icon-photo-kept");
    } else {
      RemoveItemUpload(item);
    }
  }
  // Reached after clearing as well as after picking, since both can change what a basket line
  // shows.
  RefreshBasketPhoto(ctx, deps, sale, repo, *deps.Db, item);
  writeRowOOB(w, r, deps, item, false);
}

// Tells the icon picker what the item shows now. A known tile gives its key as selected_key with
// is_custom false; an uploaded photo gives an empty key with is_custom true; an item with no
// picture leaves key, URL and fallback empty and is_custom false.
void iconState(http::ResponseWriter& w, http::Request& r, const Deps& deps) {
  if (!admitPhotoRoute(w, r, deps, "GET")) return;
  const std::string item = std::string(TrimSpace(r.query().Get("item_id")));
  if (item.empty()) return writeJSON(w, 400, nlohmann::json{{"data", nullptr}, {"error", "item_id required"}});
  const Context& ctx = r.context();
  catalog::CatalogRepo repo;
  auto got = repo.GetItem(ctx, *deps.Db, item);
  if (!got) return LogAndLocalizedError(w, r, 500, "catalog.error.server", "catalog", got.error());
  if (!*got) return writeJSON(w, 404, nlohmann::json{{"data", nullptr}, {"error", "item not found"}});
  std::string category;
  // The category's name only helps the icon suggestion. If the list cannot be read, the name stays
  // empty and the request goes on.
  if (const auto& cat = (*got)->CategoryID; cat && !cat->empty()) {
    if (auto all = repo.ListCategories(ctx, *deps.Db)) {
      for (const auto& c : *all) {
        if (c.ID == *cat) category = c.Name;
      }
    }
  }
  auto thumb = repo.ItemThumbnailPath(ctx, *deps.Db, item);
  if (!thumb) return LogAndLocalizedError(w, r, 500, "catalog.error.server", "catalog", thumb.error());
  std::string picture = thumb->value_or("");
  // A stored thumbnail comes first; the item's icon is only asked for when there is none.
  if (picture.empty()) {
    auto icon = repo.ItemIcon(ctx, *deps.Db, item);
    if (!icon) return LogAndLocalizedError(w, r, 500, "catalog.error.server", "catalog", icon.error());
    picture = tilegrid::ItemThumb("", *icon);
  }
  std::string selected, fallback, url;
  bool custom = false;
  if (!picture.empty()) {
    url = render::imgVersion(picture);
    // Compares the plain path, not the versioned URL made above, which is meant for the browser.
    const auto* tile = iconByTilePath(picture);
    if (tile) selected = tile->Key;
    custom = tile == nullptr;
    // For a photo, the icon set beneath it is offered as the fallback. A path under the library
    // prefix that matches no tile still counts as custom but gets no fallback.
    if (custom && !picture.starts_with(iconid::kLibraryAssetPrefix)) {
      auto icon = repo.ItemIcon(ctx, *deps.Db, item);
      if (!icon) return LogAndLocalizedError(w, r, 500, "catalog.error.server", "catalog", icon.error());
      if (const auto* under = iconByID(*icon)) fallback = under->Key;
    }
  }
  writeJSON(w, 200,
            nlohmann::json{{"data",
                            {{"selected_key", selected},
                             {"is_custom", custom},
                             {"suggested_key", ShopIconMatcher(ctx, deps.Settings.get()).Icon((*got)->Name, category)},
                             {"thumbnail_url", url},
                             {"fallback_key", fallback}}},
                           {"error", nullptr}});
}

}  // namespace

// The three binders differ only in the services they hand to a handler besides deps. Registration
// asks for a signed-in user; the catalog permission and the method are checked by admitPhotoRoute
// inside each handler, so a handler added here has to call it too.
void registerItemPhotos(auth::Router& router, const Deps& deps, const PluginServices& plugins,
                        const SaleServices& sale) {
  auto bind = [&deps](auto h) { return bindDeps(deps, h); };
  auto bindP = [&deps, &plugins](auto h) { return bindDeps(deps, plugins, h); };
  auto bindS = [&deps, &sale](auto h) { return bindDeps(deps, sale, h); };
  router.Handle("/api/catalog/item/image", bindS(uploadItemPhoto), auth::kSignedInRoute);
  router.Handle("/api/catalog/item/icon-state", bind(iconState), auth::kSignedInRoute);
  router.Handle("/api/catalog/item/icon", bindS(pickIcon), auth::kSignedInRoute);
  router.Handle("/api/catalog/variant/image", bindP(uploadVariantPhoto), auth::kSignedInRoute);
}

}  // namespace cv::pages::catalogscreens
