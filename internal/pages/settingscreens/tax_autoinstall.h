#pragma once
// The tax plug-in's install chip on its own polled route, and the checked
// formatting of its texts.

#include <string>
#include <string_view>
#include <utility>

#include "internal/l10n/translate.h"
#include "internal/pages/tax_chip.h"
#include "platform/template/value.h"

namespace cv {
class Context;
}
namespace cv::auth {
class Router;
}

namespace cv::pages {
struct Deps;
}  // namespace cv::pages

namespace cv::pages::settingscreens {

// The catalogue text of key filled with the arguments by the checked
// formatter: the text comes from outside the code and is never a format.
template <typename... A>
std::string sprintfKey(std::string_view locale, std::string_view key, A&&... args) {
  return l10n::Tf(locale, key, std::forward<A>(args)...);
}

// "GET /ui/tax-autoinstall-chip": the chip for holders of "settings" while an
// install is recorded, else an empty answer that removes the polling element.
void registerTaxAutoInstallChip(auth::Router& router, const Deps& deps);

}  // namespace cv::pages::settingscreens
