#pragma once
// This till's place in the shop's fleet, and the rule for a till's name.

#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace cv {
class Context;
}

namespace cv::pages {

struct Deps;

extern const Error ErrTillNameEmpty;    // "till name is empty"
extern const Error ErrTillNameTooLong;  // "till name is too long"

inline constexpr size_t kMaxTillNameRunes = 60;

// "" when the till follows no main till; else "additional" or "satellite":
// the stored "sync.till_role" when it names one of them, else "additional".
std::string ownTillRole(const Context& ctx, const Deps& deps);

// The cleaned till name: trimmed, single-line, 1 to 60 characters.
// ErrTillNameEmpty, the single-line rule's error, or ErrTillNameTooLong.
Result<std::string> validateTillName(std::string_view name);

// The register this till sells on, empty when it cannot be told.
std::string tillRegisterIDBestEffort(const Context& ctx, const Deps& deps);

}  // namespace cv::pages
