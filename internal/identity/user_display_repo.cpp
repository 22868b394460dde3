/*
 * Keeps per-user display settings as rows identified by user and key, with one SQL statement for
 * each operation. Single-key operations name the key in their errors through opDetail, while
 * GetAll uses one fixed prefix for its query, scan and iteration failures.
 */
#include "internal/identity/user_display_repo.h"

#include "internal/db/db.h"

namespace cv::identity {

namespace {

std::string opDetail(std::string_view what, std::string_view key) {
  return fmt::format("{} user display setting {}", what, key);
}

}  // namespace

Result<std::optional<std::string>> UserDisplayRepo::Get(const Context& ctx, db::Querier& q, std::string_view user_id,
                                                        std::string_view key) const {
  std::string v;
  auto st =
      q.QueryRow(ctx, "SELECT value FROM user_display_settings WHERE user_id = ? AND key = ?", user_id, key).Scan(v);
  if (!st) {
    // The missing row has to be told apart before wrapping, so that absence reaches the caller as
    // an empty optional and real failures as errors.
    if (Is(st.error(), db::ErrNoRows)) return std::nullopt;
    return Fail(Wrap(st.error(), opDetail("get", key)));
  }
  return std::optional<std::string>(std::move(v));
}

Result<std::map<std::string, std::string>> UserDisplayRepo::GetAll(const Context& ctx, db::Querier& q,
                                                                   std::string_view user_id) const {
  auto rows = q.Query(ctx, "SELECT key, value FROM user_display_settings WHERE user_id = ?", user_id);
  if (!rows) return Fail(Wrap(rows.error(), "user_display_settings.get_all"));
  std::map<std::string, std::string> out;
  while (rows->Next()) {
    std::string k, v;
    if (auto st = rows->Scan(k, v); !st) return Fail(Wrap(st.error(), "user_display_settings.get_all"));
    // emplace would keep the first of two equal keys, but the table's uniqueness on user and key,
    // which Set's upsert relies on, rules duplicates out.
    out.emplace(std::move(k), std::move(v));
  }
  // Next returns false both at the end and on a failure; without this check a partly read map
  // would pass for the complete one.
  if (auto st = rows->Err(); !st) return Fail(Wrap(st.error(), "user_display_settings.get_all"));
  return out;
}

Status UserDisplayRepo::Set(const Context& ctx, db::Querier& q, std::string_view user_id, std::string_view key,
                            std::string_view value) const {
  // One statement covers insert and replace: setting "dark" and then "light" leaves a single row
  // holding "light".
  if (auto r = q.Exec(ctx,
                      "INSERT INTO user_display_settings (user_id, key, value) VALUES (?, ?, ?) "
                      "ON CONFLICT (user_id, key) DO UPDATE SET value = excluded.value",
                      user_id, key, value);
      !r) {
    return Fail(Wrap(r.error(), opDetail("set", key)));
  }
  return Ok();
}

Status UserDisplayRepo::Delete(const Context& ctx, db::Querier& q, std::string_view user_id,
                               std::string_view key) const {
  if (auto r = q.Exec(ctx, "DELETE FROM user_display_settings WHERE user_id = ? AND key = ?", user_id, key); !r) {
    return Fail(Wrap(r.error(), opDetail("delete", key)));
  }
  return Ok();
}

}  // namespace cv::identity
