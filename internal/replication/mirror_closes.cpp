// An additional till's archived day closes go to its main till, which keeps
// them as that till's closes and passes them on in the sales copy. Only over
// pinned TLS, only while the copy is on, never from a satellite.

#include <nlohmann/json.hpp>

#include "internal/db/db.h"
#include "internal/logging/logger.h"
#include "internal/replication/mirror.h"
#include "internal/replication/push.h"
#include "internal/settings/settings_repo.h"
#include "internal/syncstore/outbox.h"
#include "internal/tilljournal/records.h"

namespace cv::replication {

void syncPushCloses(const Context& ctx, db::DB& db, const fleet::PeerDo& peer, std::string_view base,
                    std::string_view bearer, bool pinned, bool check) {
  if (!pinned || !tilljournal::DayClosesGo(ctx, db)) return;
  auto cursor = syncstore::OutboxCursor(ctx, db, syncstore::kOutboxClose,
                                        fleet::settingTrim(ctx, db, "sync.close_push_cursor"));
  auto page = cursor ? tilljournal::DayClosesAfter(ctx, db, *cursor, 20)
                     : Result<tilljournal::DayClosesPage>(Fail(cursor.error()));
  if (!page) return logging::L().Warnf("sales mirror: read this till's closes to push: {}", page.error());
  // With nothing to send, an empty batch asks how far the main till holds them.
  if (page->read == 0 && !check) return;
  const int64_t last = page->read == 0 ? *cursor : page->last;
  auto moveOn = [&] {
    if (auto st = settings::SettingsRepo(db).Set(ctx, db, "sync.close_push_cursor", std::to_string(last)); !st) {
      logging::L().Warnf("sales mirror: store the closes push cursor: {}", st.error());
    }
  };
  if (page->sent == 0 && page->read > 0) return moveOn();
  std::string url(base);
  if (url.ends_with('/')) url.pop_back();
  netaccess::Request req = netaccess::JSONPost(url + "/api/sync/closes", std::move(page->body));
  req.headers.push_back({"X-CV-Journal-After", std::to_string(*cursor)});
  req.headers.push_back({"X-CV-Journal-Through", std::to_string(last)});
  req.headers.push_back({"Authorization", "Bearer " + std::string(bearer)});
  auto resp = peer(ctx, req);
  if (!resp) return;
  if (resp->status == 200) {
    if (auto held = heldThrough(*resp); held && *held < last) {
      // The cursor write logs its own failure, and the going back.
      (void)storeTaken(ctx, db, "sync.close_push_cursor", "day-close", last, held);
      return;
    }
    if (page->read > 0) moveOn();
    return;
  }
  if (resp->status == 403 || resp->status == 409) return;
  logging::L().Infof("sales mirror: closes push refused: {} — will retry", resp->status);
}

}  // namespace cv::replication
