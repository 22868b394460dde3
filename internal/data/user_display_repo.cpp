/*
 * Reads and writes display settings, one row per user and key, in user_display_settings. Each
 * method runs its statement inside obs().traced under an operation name and wraps database errors
 * with the same name. A setting that isn't there is no error: Get gives nullopt, GetAll an empty
 * map.
 */
#include "internal/data/user_display_repo.h"

#include "internal/data/observability.h"
#include "internal/db/db.h"
#include "internal/logging/logger.h"

namespace cv::data {

namespace {

// Built on first use, so that logging::L() isn't called during static initialization.
const repoObservability& obs() {
  static const repoObservability o("user_display_settings", &logging::L());
  return o;
}

std::string detail(std::string_view what, std::string_view key) { return fmt::format("{} user display setting {}", what, key); }

}  // namespace

Result<std::optional<std::string>> UserDisplayRepo::Get(const Context& ctx, std::string_view user_id,
                                                        std::string_view key) const {
  return obs().traced("get", [&]() -> Result<std::optional<std::string>> {
    std::string v;
    auto st = db_->QueryRow(ctx, "SELECT value FROM user_display_settings WHERE user_id = ? AND key = ?", user_id, key)
                  .Scan(v);
    if (!st) {
      // No row is an answer, not a failure. A stored empty value still comes back as a present,
      // empty string.
      if (Is(st.error(), db::ErrNoRows)) return std::nullopt;
      return Fail(obs().wrapf("get", detail("get", key), st.error()));
    }
    return std::optional<std::string>(std::move(v));
  });
}

Result<std::map<std::string, std::string>> UserDisplayRepo::GetAll(const Context& ctx,
                                                                   std::string_view user_id) const {
  return obs().traced("get_all", [&]() -> Result<std::map<std::string, std::string>> {
    auto rows = db_->Query(ctx, "SELECT key, value FROM user_display_settings WHERE user_id = ?", user_id);
    if (!rows) return Fail(obs().wrap("get_all", rows.error()));
    std::map<std::string, std::string> out;
    while (rows->Next()) {
      std::string k, v;
      if (auto st = rows->Scan(k, v); !st) return Fail(obs().wrap("get_all", st.error()));
      out.emplace(std::move(k), std::move(v));
    }
    // The loop also ends when a read fails; without this check a partial map would pass for the
    // whole.
    if (auto st = rows->Err(); !st) return Fail(obs().wrap("get_all", st.error()));
    return out;
  });
}

Status UserDisplayRepo::Set(const Context& ctx, std::string_view user_id, std::string_view key,
                            std::string_view value) const {
  return obs().traced("set", [&]() -> Status {
    // The upsert needs a unique key over (user_id, key); a second Set for the pair then replaces
    // the value.
    if (auto r = db_->Exec(ctx,
                           "INSERT INTO user_display_settings (user_id, key, value) VALUES (?, ?, ?) "
                           "ON CONFLICT (user_id, key) DO UPDATE SET value = excluded.value",
                           user_id, key, value);
        !r) {
      return Fail(obs().wrapf("set", detail("set", key), r.error()));
    }
    return Ok();
  });
}

Status UserDisplayRepo::Delete(const Context& ctx, std::string_view user_id, std::string_view key) const {
  return obs().traced("delete", [&]() -> Status {
    // Deleting a key that has no row succeeds too, as the number of rows isn't looked at.
    if (auto r = db_->Exec(ctx, "DELETE FROM user_display_settings WHERE user_id = ? AND key = ?", user_id, key); !r) {
      return Fail(obs().wrapf("delete", detail("delete", key), r.error()));
    }
    return Ok();
  });
}

}  // namespace cv::data
