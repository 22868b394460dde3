#include "internal/fleet/key_fetch.h"

#include "internal/base/text.h"
#include "internal/db/db.h"
#include "internal/settings/settings_repo.h"

namespace cv::fleet {

secrets::KeyFetch PrimaryKeyFetch(db::DB& db) {
  return [&db](const Context& ctx) -> Result<std::optional<std::string>> {
    settings::SettingsRepo s(db);
    auto primary = s.Get(ctx, db, "sync.primary_url");
    if (!primary) return Fail(primary.error());
    if (!*primary || TrimSpace(**primary).empty()) return std::nullopt;  // nobody to ask: this till makes the key
    auto bearer = s.Get(ctx, db, "sync.bearer");
    if (!bearer) return Fail(bearer.error());
    if (!*bearer || TrimSpace(**bearer).empty()) return Fail(Error("no bearer to ask the main till"));
    // The peer request for the key comes with the till link; until then a
    // following till waits rather than seal under a key of its own.
    return Fail(Error("the peer API of the main till cannot be reached from this build"));
  };
}

}  // namespace cv::fleet
