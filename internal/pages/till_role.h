#pragma once
// This till's place in the shop's fleet, and the rule for a till's name.

#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace cv {
class Context;
}
namespace cv::settings {
class Store;
}

namespace cv::pages {

struct Deps;

extern const Error ErrTillNameEmpty;    // "till name is empty"
extern const Error ErrTillNameTooLong;  // "till name is too long"

inline constexpr size_t kMaxTillNameRunes = 60;

// "" when the till follows no main till; else "additional" or "satellite":
// the stored "sync.till_role" when it names one of them, else "additional".
std::string ownTillRole(const Context& ctx, const Deps& deps);

// No error on a main or single till; on a till that follows a main till,
// "this data is primary-wins synced; make this change on the shop's primary
// till (<main till address>)": what the main till alone decides is refused
// there, so a directive meant for the main till stays pending.
Status requirePrimaryDirective(const Context& ctx, const Deps& deps);

// The cleaned till name: trimmed, single-line, without control or format
// characters, 1 to 60 characters. ErrTillNameEmpty, the single-line rule's
// error, or ErrTillNameTooLong.
Result<std::string> validateTillName(std::string_view name);

// Trimmed, and cut after 60 characters.
std::string truncateTillName(std::string_view name);
// The message key a joining till's name is refused with: "" for a valid or
// empty name, "sync.error.name_too_long", or "common.error.name_invalid_characters".
std::string tillNameRefusalKey(std::string_view name);
// The message key of a validateTillName error.
std::string tillNameErrKey(const Error& err);

// This till's own name: "till.name", else "sync.till_name" (both trimmed);
// on a till that follows a main till, "sync.till_name" only. "" when unnamed
// or unreadable.
std::string deviceNameIn(const Context& ctx, const settings::Store& store);
// "till.name" trimmed, else "setup.till_name.default" in the locale.
std::string tillNameOrDefault(const Context& ctx, const Deps& deps, std::string_view locale);
// "store.name" trimmed; "" when unset, unreadable or a first-run placeholder.
std::string shopNameOrEmpty(const Context& ctx, const Deps& deps);
// Whether another till of the shop bears the name (Unicode simple case
// folding, blanks at either end aside). This till's own name is never taken;
// on a till that follows a main till the main till's name is. Store errors
// come back as they are.
Result<bool> tillNameTaken(const Context& ctx, const Deps& deps, std::string_view candidate);

struct formRole {
  std::string role;  // "additional" or "satellite" when ok, else the trimmed value
  bool ok = false;
};
// The role a joining till asks for: empty means "additional".
formRole tillRoleFromForm(std::string_view value);

// The register this till sells on, empty when it cannot be told.
std::string tillRegisterIDBestEffort(const Context& ctx, const Deps& deps);

}  // namespace cv::pages
