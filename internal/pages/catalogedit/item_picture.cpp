/*
 * Keeps an item's picture in step between the catalogue record and the thumbnail file, and shows
 * it in open baskets. The storing and clearing functions write the record before they touch the
 * final file, and stop if the record is refused. RefreshBasketPhoto is a separate step for after a
 * change, since it reads the picture back from the store.
 */
#include "internal/pages/catalogedit/item_picture.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "internal/catalog/catalog_repo.h"
#include "internal/catalog/errors.h"
#include "internal/imaging/imaging.h"
#include "internal/itemimages/itemimages.h"
#include "internal/logging/logger.h"
#include "internal/pages/deps.h"
#include "internal/pages/sale_services.h"
#include "internal/pos/service.h"
#include "internal/pos/session_manager.h"
#include "internal/tilegrid/buttons.h"

namespace cv::pages::catalogedit {

Status StoreItemPhoto(const Context& ctx, const catalog::CatalogRepo& repo, db::Querier& q, std::string_view item_id,
                      const imaging::Image& img) {
  // The id becomes part of a file path, so it is checked before anything is written.
  if (!itemimages::ValidID(item_id)) return Fail(itemimages::ErrInvalidRef);
  auto staged = imaging::StageThumbPNG(img, itemimages::ItemThumbFile(item_id));
  if (!staged) return Fail(staged.error());
  if (auto st = repo.SetItemPhoto(ctx, q, item_id, itemimages::ItemThumbURL(item_id)); !st) {
    return Fail(Wrap(st.error(), fmt::format("record the photo of item {}", item_id)));
  }
  return staged->Place();
}

Status ClearItemPicture(const Context& ctx, const catalog::CatalogRepo& repo, db::Querier& q,
                        std::string_view item_id) {
  // An item that is no longer recorded is not an error here, so its leftover file is still
  // removed.
  if (auto st = repo.ClearItemThumbnail(ctx, q, item_id); !st && !Is(st.error(), catalog::ErrItemNotFound)) return st;
  RemoveItemUpload(item_id);
  return Ok();
}

Status ClearItemPhoto(const Context& ctx, const catalog::CatalogRepo& repo, db::Querier& q, std::string_view item_id) {
  if (item_id.empty()) return Fail(Error("itemID required"));
  // Every failure is returned here, without the exception ClearItemPicture makes, and the file
  // then stays.
  if (auto st = repo.ClearItemPhoto(ctx, q, item_id); !st) return st;
  RemoveItemUpload(item_id);
  return Ok();
}

void RemoveItemUpload(std::string_view item_id) {
  // An id that cannot name a folder has no upload to remove.
  if (!itemimages::ValidID(item_id)) return;
  const std::string path = itemimages::ItemThumbFile(item_id);
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    logging::L().Warnf("[catalog] remove superseded upload for {}: {}", item_id, std::strerror(errno));
  }
}

void RefreshBasketPhoto(const Context& ctx, const Deps& deps, const SaleServices& sale,
                        const catalog::CatalogRepo& repo, db::Querier& q, std::string_view item_id) {
  // With no engine and no session manager there is no basket to update, so the reads are skipped.
  if (!deps.Engine && !deps.KioskEngine && !sale.SelfOrderSessions) return;
  auto thumb = repo.ItemThumbnailFor(ctx, q, item_id);
  // Without a thumbnail answer the baskets keep what they show; a failed icon read below only
  // costs the icon, as an empty one is passed on.
  if (!thumb) {
    logging::L().Warnf("[catalog] refresh basket photo {}: {}", item_id, thumb.error());
    return;
  }
  auto icon = repo.ItemIcon(ctx, q, item_id);
  if (!icon) logging::L().Warnf("[catalog] refresh basket icon {}: {}", item_id, icon.error());
  const std::string url = tilegrid::ItemThumb(*thumb, icon.value_or(""));
  if (deps.Engine) deps.Engine->SetItemImage(item_id, url);
  if (deps.KioskEngine) deps.KioskEngine->SetItemImage(item_id, url);
  if (sale.SelfOrderSessions) sale.SelfOrderSessions->SetItemImage(item_id, url);
}

}  // namespace cv::pages::catalogedit
