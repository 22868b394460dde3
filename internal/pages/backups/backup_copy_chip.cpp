// The status bar's reminder that the shop's backups need attention: the cloud
// copy failing for two days, the key choice still open, or no backup taken
// off the till for a week. It never blocks selling.

#include "internal/auth/router.h"
#include "internal/base/text.h"
#include "internal/clock/clock.h"
#include "internal/config/config.h"
#include "internal/db/db.h"
#include "internal/logging/logger.h"
#include "internal/offsite/service.h"
#include "internal/pages/authz.h"
#include "internal/pages/backups/offsite_backup_api.h"
#include "internal/pages/deps.h"
#include "internal/render/render.h"
#include "internal/settings/settings_repo.h"
#include "platform/http/http.h"

namespace cv::pages::backups {

namespace {

using namespace std::chrono_literals;

constexpr auto kFailingFor = 48h;
constexpr auto kCopyEvery = std::chrono::hours(24 * 7);
constexpr std::string_view kReminderSince = "backup.copy_reminder_since";

std::optional<Time> settingTime(const Context& ctx, const Deps& deps, std::string_view key) {
  auto v = settings::SettingsRepo(*deps.Db).Get(ctx, *deps.Db, key);
  if (!v || !*v) return std::nullopt;
  auto t = ParseRFC3339(TrimSpace(**v));
  if (!t) return std::nullopt;
  return t->time;
}

}  // namespace

bool offsiteFailingLong(const Context& ctx, const Deps& deps, Time now) {
  if (!deps.Db) return false;
  auto since = settingTime(ctx, deps, offsite::keys::kFailingSince);
  return since && now - *since > kFailingFor;
}

bool offsiteKeyUnasked(const Context& ctx, const Deps& deps) {
  if (!deps.Db || !deps.Cfg) return false;
  auto s = offsite::Shared(*deps.Cfg, deps.Db);
  if (!s || s->Gate(ctx) != offsite::GateState::GateOpen || !s->HasKey()) return false;
  auto v = s->Settings->Get(ctx, offsite::keys::kKeyInCloud);
  return v && (!*v || TrimSpace(**v).empty());
}

bool backupCopyDue(const Context& ctx, const Deps& deps, Time now) {
  if (!deps.Db) return false;
  settings::SettingsRepo repo(*deps.Db);
  const std::string now_text = FormatRFC3339UTC(std::chrono::floor<std::chrono::seconds>(now));
  auto since_text = repo.GetOrCreate(ctx, *deps.Db, kReminderSince, now_text);
  if (!since_text) return false;
  auto parsed = ParseRFC3339(TrimSpace(*since_text));
  Time from = parsed ? parsed->time : now;
  // A clock that went back starts the period again rather than showing the chip at once.
  if (!parsed || from > now) {
    if (auto st = repo.Set(ctx, *deps.Db, kReminderSince, now_text); !st)
      logging::L().Warnf("backup chip: start the reminder period: {}", st.error());  // the period starts now either way
    from = now;
  }
  if (auto copied = settingTime(ctx, deps, offsite::keys::kLastCopiedAt); copied && *copied > from && *copied <= now) {
    from = *copied;
  }
  return now - from >= kCopyEvery;
}

void registerBackupCopyChip(auth::Router& router, const Deps& deps) {
  router.Handle(
      "GET /ui/backup-copy-chip",
      [&deps](http::ResponseWriter& w, http::Request& r) {
        w.header().Set("Cache-Control", "no-store");
        if (!canPerform(deps, r, "data_management")) return w.WriteHeader(200);
        const Time now = clock::Now();
        const bool cloud = offsiteFailingLong(r.context(), deps, now);
        const bool key_ask = !cloud && offsiteKeyUnasked(r.context(), deps);
        // The reminder period starts only while no other case shows.
        if (!cloud && !key_ask && !backupCopyDue(r.context(), deps, now)) return w.WriteHeader(200);
        w.header().Set("Content-Type", "text/html; charset=utf-8");
        render::RenderPartial("ui/partials/backup_copy_chip.html",
                              tmpl::Value(tmpl::Map{{"cloud", tmpl::Value(cloud)}, {"keyAsk", tmpl::Value(key_ask)}}))(
            w, r);
      },
      {.background = true, .board = auth::Board::kFragment});
}

}  // namespace cv::pages::backups
