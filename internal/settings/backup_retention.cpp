/*
 * Turns the stored text of one setting into a day count from 1 to 365. An absent value gives the
 * default, while a failed read or unusable text stays an error the caller can tell apart.
 */
#include "internal/settings/backup_retention.h"

#include <charconv>

#include "internal/base/text.h"
#include "internal/settings/settings_repo.h"

namespace cv::settings {

namespace {
constexpr std::string_view kKey = "backup.retention_days";
constexpr int kMaxDays = 365;
}  // namespace

Result<int> BackupRetentionDaysChecked(const Context& ctx, db::DB* db) {
  if (!db) return kDefaultBackupRetentionDays;
  auto stored = settings::SettingsRepo(*db).Get(ctx, *db, kKey);
  if (!stored) return Fail(stored.error());
  if (!*stored) return kDefaultBackupRetentionDays;
  std::string_view text = TrimSpace(**stored);
  // Digits only: a sign, a fraction or a separator is not a number of days.
  bool digits = !text.empty() && text.find_first_not_of("0123456789") == std::string_view::npos;
  long long days = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), days);
  // Overflow is capped only for pure digits: twenty 9s give 365, but the same digits followed by
  // "x" also overflow and are refused below.
  if (digits && ec == std::errc::result_out_of_range) return kMaxDays;
  if (!digits || ec != std::errc() || end != text.data() + text.size() || days < 1) {
    return Fail(Errorf("setting {} is {}, not a positive whole number of days", kKey, Quote(**stored)));
  }
  // The cap comes before the cast, so 5000000000 becomes 365 and not a wrapped int.
  return static_cast<int>(std::min<long long>(days, kMaxDays));
}

}  // namespace cv::settings
