#pragma once
// The translations editor ("/translations"): a manager picks a language,
// searches every message key and stores or removes the shop's own wording of
// any text. Overrides are the catalogue's shop layer; each write installs the
// whole table again before it answers, so the next page shows it.

#include <string>
#include <string_view>
#include <vector>

#include "internal/config/i18n.h"

namespace cv {
class Context;
}
namespace cv::auth {
class Router;
}
namespace cv::db {
class Querier;
}

namespace cv::pages {
struct Deps;
}  // namespace cv::pages

namespace cv::pages::settingscreens {


// The rows whose key, text or reference holds q, compared in lower case; all
// of them for an empty q. The order is kept.
std::vector<config::TranslationEntry> filterTranslationRows(std::vector<config::TranslationEntry> rows,
                                                            std::string_view q);

// One page of key-sorted rows: those after the key after (from the first for
// an empty one), at most limit of them.
struct translationsPage {
  size_t Start = 0;
  size_t End = 0;
  bool HasMore = false;
  std::string NextAfter;  // the last key shown, empty when none is
};
translationsPage pageTranslationRows(const std::vector<config::TranslationEntry>& rows, std::string_view after,
                                     int limit);
// The page size a "limit" asks for: 100 unless it is a whole number of at
// least 1, and at most 500.
int translationsLimit(std::string_view text);

// "GET /translations", "GET /ui/translations-table", "POST
// /api/translations/set" and "/clear", then translate mode's routes.
void registerTranslations(auth::Router& router, const Deps& deps);

}  // namespace cv::pages::settingscreens
