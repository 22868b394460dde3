#pragma once
// An item's picture: an uploaded photo ("thumb.png" in the item's folder,
// recorded as its thumbnail) or a tile of the built-in icon library, with the
// icon kept underneath a photo so that it shows again when the photo goes.
// The routes act on the till where they are called; the picture files reach
// the other tills with the asset pull. Every route needs "catalog_management".

#include <string_view>

#include "internal/base/context.h"
#include "internal/base/error.h"

namespace cv::auth {
class Router;
}
namespace cv::catalog {
class CatalogRepo;
}
namespace cv::db {
class Querier;
}
namespace cv::imaging {
struct Image;
}

namespace cv::pages {
struct Deps;
}  // namespace cv::pages

namespace cv::pages::catalogscreens {


// The file was written but its thumbnail record was not; returned wrapped.
extern const Error ErrPhotoRowNotRecorded;

// Writes the image as the item's photo and records it as its thumbnail, keeping its icon.
Status StoreItemPhoto(const Context& ctx, const catalog::CatalogRepo& repo, db::Querier& q, std::string_view item_id,
                      const imaging::Image& img);
// Removes the thumbnail and the icon, then the photo file.
Status ClearItemPicture(const Context& ctx, const catalog::CatalogRepo& repo, db::Querier& q,
                        std::string_view item_id);
// Removes the photo but keeps the icon, then the photo file.
Status ClearItemPhoto(const Context& ctx, const catalog::CatalogRepo& repo, db::Querier& q, std::string_view item_id);
// Deletes the item's photo file; a missing file is fine, another failure is logged.
void RemoveItemUpload(std::string_view item_id);
// Shows the item's current picture in every open basket (register, kiosk,
// self-order sessions); failures are logged.
void RefreshBasketPhoto(const Context& ctx, const Deps& deps, const catalog::CatalogRepo& repo, db::Querier& q,
                        std::string_view item_id);

// "POST /api/catalog/item/image", "GET /api/catalog/item/icon-state",
// "POST /api/catalog/item/icon", "POST /api/catalog/variant/image".
void registerItemPhotos(auth::Router& router, const Deps& deps);

}  // namespace cv::pages::catalogscreens
