#pragma once
// The country settings store's own pieces, shared with its tests only.

#include <optional>
#include <string_view>

#include "internal/base/error.h"
#include "internal/settings/country_settings.h"

namespace cv::settings {

// The built-in entry of an already normalised code.
std::optional<CountrySetting> builtinCountryDefault(std::string_view code);

// Normalises the code into s, checks it, the rate and the archive minimum, and
// fills an empty name key from the built-in entry. The first failure comes
// back as a plain error.
Status validateCountrySetting(CountrySetting& s);

}  // namespace cv::settings
