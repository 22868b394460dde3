#pragma once
// An item's picture as the catalogue screens, the catalogue import and the
// cloud's catalogue directives change it: an uploaded photo ("thumb.png" in
// the item's folder, recorded as its thumbnail) or a tile of the built-in icon
// library, with the icon kept underneath a photo so that it shows again when
// the photo goes, and the open baskets that show it. Acts on this till only;
// the picture files reach the other tills with the asset pull.

#include <string_view>

#include "internal/base/context.h"
#include "internal/base/error.h"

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
struct SaleServices;
}  // namespace cv::pages

namespace cv::pages::catalogedit {

// Writes the image as the item's photo and records it as its thumbnail,
// keeping its icon. The file is staged first and put in place once its
// record is written, so a record the store refuses (a full disk) leaves the
// photo before it.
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
// sale's self-order sessions); failures are logged.
void RefreshBasketPhoto(const Context& ctx, const Deps& deps, const SaleServices& sale,
                        const catalog::CatalogRepo& repo, db::Querier& q, std::string_view item_id);

}  // namespace cv::pages::catalogedit
