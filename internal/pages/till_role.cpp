#include "internal/pages/till_role.h"

#include "catimport/catalogrules/catalogrules.h"
#include <fmt/format.h>

#include "internal/base/text.h"
#include "internal/pages/deps.h"
#include "internal/settings/store.h"
#include "internal/db/db.h"
#include "internal/pos/till_register.h"
#include "internal/settings/settings_repo.h"

namespace cv::pages {

const Error ErrTillNameEmpty("till name is empty");
const Error ErrTillNameTooLong("till name is too long");

namespace {

size_t runeCount(std::string_view s) {
  size_t n = 0;
  for (size_t i = 0; i < s.size(); ++n) DecodeRune(s, i);
  return n;
}

}  // namespace

std::string ownTillRole(const Context& ctx, const Deps& deps) {
  if (deps.SyncPrimaryURL(ctx).empty()) return {};
  if (deps.Settings) {
    auto stored = deps.Settings->Get(ctx, "sync.till_role");
    if (stored && *stored) {
      std::string_view role = TrimSpace(**stored);
      if (role == "additional" || role == "satellite") return std::string(role);
    }
  }
  // A till that follows a main till and cannot tell its role must not act as
  // one with more rights than an additional till.
  return "additional";
}

Result<std::string> validateTillName(std::string_view name) {
  std::string_view trimmed = TrimSpace(name);
  if (trimmed.empty()) return Fail(ErrTillNameEmpty);
  auto clean = catalogrules::CheckSingleLineName(trimmed);
  if (!clean) return Fail(clean.error());
  if (clean->empty()) return Fail(ErrTillNameEmpty);
  size_t runes = runeCount(*clean);
  if (runes > kMaxTillNameRunes) {
    return Fail(Errorw(fmt::format("{}: {} characters; the limit is {}", ErrTillNameTooLong.message(), runes,
                                   kMaxTillNameRunes),
                       {ErrTillNameTooLong}));
  }
  return std::move(*clean);
}

std::string tillRegisterIDBestEffort(const Context& ctx, const Deps& deps) {
  settings::SettingsRepo settings(*deps.Db);
  auto id = pos::ResolveTillRegisterID(ctx, *deps.Db, settings);
  return id ? *id : std::string();
}

}  // namespace cv::pages
