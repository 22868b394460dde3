#pragma once
// The shop's own wording of the built-in texts, as the translations editor
// and translate mode share it: the overrides installed as the catalogue's
// shop layer, the English a translation must keep the placeholders of, and
// a key shown so that it wraps between its words.

#include <string>
#include <string_view>

#include "internal/config/i18n.h"

namespace cv {
class Context;
}
namespace cv::db {
class Querier;
}

namespace cv::pages {

// The English text a translation of key must keep the placeholders of: the
// built-in one, else whatever English the catalogue holds; empty for none.
std::string placeholderReference(const config::I18n& cat, std::string_view key);

// The key as HTML that may wrap after each "." and "_", so a long key wraps
// between its words rather than inside one.
std::string keyBreakHTML(std::string_view key);

// Reads every override and installs them as the published catalogue's shop
// layer. Reads and installs run under one lock, so a read older than another
// never replaces it; an unreadable table leaves the layer as it was.
void reloadShopOverrides(const Context& ctx, db::Querier& q);

}  // namespace cv::pages
