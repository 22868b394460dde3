/*
 * Tells what part this till plays in the shop and holds the rule for till names. Whether a main
 * till's address is set decides the role, the refusal of shop-wide changes and which names count
 * as taken. validateTillName is the one judge of a name, and its errors are turned into message
 * keys for the forms. Where a setting is missing or cannot be read, the readers here fall back to
 * a default or an empty text instead of failing.
 */
#include "internal/pages/till_role.h"

#include "catimport/catalogrules/catalogrules.h"
#include <fmt/format.h>
#include <unicode/uchar.h>

#include "internal/base/text.h"
#include "internal/config/config.h"
#include "internal/fleet/tills_repo.h"
#include "internal/l10n/locale.h"
#include "internal/l10n/translate.h"
#include "internal/pages/deps.h"
#include "internal/settings/store.h"
#include "internal/db/db.h"
#include "internal/pos/till_register.h"
#include "internal/settings/settings_repo.h"

namespace cv::pages {

const Error ErrTillNameEmpty("till name is empty");
const Error ErrTillNameTooLong("till name is too long");

namespace {

// DecodeRune moves i past the character it reads, so the loop has no step of its own for i. The
// count is of code points, not bytes: "Zoë" counts 3 although it takes 4 bytes in UTF-8.
size_t runeCount(std::string_view s) {
  size_t n = 0;
  for (size_t i = 0; i < s.size(); ++n) DecodeRune(s, i);
  return n;
}

// A till name is shown on other tills' screens and receipts: no invisible
// formatting (direction marks, isolates, joiners) may ride along in it.
bool hasControlOrFormat(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    auto type = u_charType(static_cast<UChar32>(DecodeRune(s, i)));
    if (type == U_CONTROL_CHAR || type == U_FORMAT_CHAR) return true;
  }
  return false;
}

}  // namespace

Status requirePrimaryDirective(const Context& ctx, const Deps& deps) {
  const std::string primary = deps.SyncPrimaryURL(ctx);
  if (primary.empty()) return Ok();
  return Fail(Error(
      fmt::format("this data is primary-wins synced; make this change on the shop's primary till ({})", primary)));
}

std::string ownTillRole(const Context& ctx, const Deps& deps) {
  if (deps.SyncPrimaryURL(ctx).empty()) return {};
  if (deps.Settings) {
    auto stored = deps.Settings->Get(ctx, "sync.till_role");
    // Two checks, for two cases: the read itself may fail, and a successful read may find nothing
    // stored.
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
  // Checked a second time because the cleaned text, not the trimmed input, is what the caller
  // gets.
  if (clean->empty()) return Fail(ErrTillNameEmpty);
  if (hasControlOrFormat(*clean)) return Fail(catalogrules::ErrNameNotSingleLine);
  size_t runes = runeCount(*clean);
  // Measured after cleaning: 60 characters pass, 61 are refused.
  if (runes > kMaxTillNameRunes) {
    // The message gains the numbers, while the wrapped ErrTillNameTooLong still lets
    // tillNameErrKey recognise the error.
    return Fail(Errorw(fmt::format("{}: {} characters; the limit is {}", ErrTillNameTooLong.message(), runes,
                                   kMaxTillNameRunes),
                       {ErrTillNameTooLong}));
  }
  return std::move(*clean);
}

std::string truncateTillName(std::string_view name) {
  std::string_view t = TrimSpace(name);
  size_t i = 0;
  // Whole characters are stepped over, so the cut cannot fall inside one: of 70 two-byte letters,
  // 60 remain, which is 120 bytes.
  for (size_t n = 0; i < t.size() && n < kMaxTillNameRunes; ++n) DecodeRune(t, i);
  return std::string(t.substr(0, i));
}

std::string tillNameRefusalKey(std::string_view name) {
  // An empty name is let through here, although validateTillName refuses it, so a joining till may
  // leave the field blank.
  if (TrimSpace(name).empty()) return {};
  auto checked = validateTillName(name);
  return checked ? std::string() : tillNameErrKey(checked.error());
}

std::string tillNameErrKey(const Error& err) {
  if (Is(err, ErrTillNameTooLong)) return "sync.error.name_too_long";
  if (Is(err, catalogrules::ErrNameNotSingleLine)) return "common.error.name_invalid_characters";
  // What is left is mainly ErrTillNameEmpty; an error of another kind gets this key too.
  return "tills.pairing.error.name_required_field";
}

std::string deviceNameIn(const Context& ctx, const settings::Store& store) {
  auto get = [&](std::string_view key) {
    auto v = store.Get(ctx, key);
    return v && *v ? std::string(TrimSpace(**v)) : std::string();
  };
  // On a till that follows a main till, "till.name" is not looked at, even when "sync.till_name"
  // is empty.
  if (!get("sync.primary_url").empty()) return get("sync.till_name");
  std::string name = get("till.name");
  return name.empty() ? get("sync.till_name") : name;
}

std::string tillNameOrDefault(const Context& ctx, const Deps& deps, std::string_view locale) {
  if (deps.Settings) {
    auto v = deps.Settings->Get(ctx, "till.name");
    if (v && *v && !TrimSpace(**v).empty()) return std::string(TrimSpace(**v));
  }
  return l10n::T(locale, "setup.till_name.default").str();
}

std::string shopNameOrEmpty(const Context& ctx, const Deps& deps) {
  if (!deps.Settings) return {};
  auto v = deps.Settings->Get(ctx, "store.name");
  // A failed read, an unset name and a placeholder all end as "", so callers need only one check.
  if (!v || !*v || config::IsPlaceholderStoreName(**v)) return {};
  return std::string(TrimSpace(**v));
}

Result<bool> tillNameTaken(const Context& ctx, const Deps& deps, std::string_view candidate) {
  std::string own = deps.Settings ? deviceNameIn(ctx, *deps.Settings) : std::string();
  // Asked before everything else, so saving the unchanged name is no clash.
  if (!own.empty() && fleet::SameTillName(own, candidate)) return false;
  std::string own_id;
  if (!deps.SyncPrimaryURL(ctx).empty()) {
    std::string locale = l10n::DefaultLocale();
    // On a following till, "till.name" stands for the main till, which is why deviceNameIn passes
    // it over there. An unnamed main till is compared by its default name in the shop's language.
    if (fleet::SameTillName(tillNameOrDefault(ctx, deps, locale.empty() ? "en" : locale), candidate)) return true;
    if (deps.Settings) {
      auto id = deps.Settings->Get(ctx, "sync.till_id");
      if (id && *id) own_id = std::string(TrimSpace(**id));
    }
  }
  // The id leaves this till's own record out of the search. It stays empty on a main or single
  // till, and when none is stored.
  return fleet::TillsRepo().NameTakenExcept(ctx, *deps.Db, candidate, own_id);
}

formRole tillRoleFromForm(std::string_view value) {
  std::string_view v = TrimSpace(value);
  if (v.empty()) return {"additional", true};
  // An unknown role comes back trimmed with ok false, so the caller must check ok before using it.
  return {std::string(v), v == "additional" || v == "satellite"};
}

std::string tillRegisterIDBestEffort(const Context& ctx, const Deps& deps) {
  settings::SettingsRepo settings(*deps.Db);
  auto id = pos::ResolveTillRegisterID(ctx, *deps.Db, settings);
  // The error is dropped here, so a caller cannot tell a failed lookup from a till without a
  // register.
  return id ? *id : std::string();
}

}  // namespace cv::pages
