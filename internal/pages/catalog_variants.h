#pragma once
// The item editor's variants panel: the item's variants and the option sets
// it takes its axes from, rendered afresh after every change that touches
// them so the dialog swaps the whole panel ("catalog-variants").

#include <string>

#include "platform/template/value.h"

namespace cv::http {
class Request;
class ResponseWriter;
}  // namespace cv::http

namespace cv::pages {

struct Deps;

// Renders the panel for the item (the pick hint when it names none), status
// 200, with the caller's extra data laid over; with_row also refreshes the
// item's card in the catalogue grid out of band.
void renderVariantsPanel(http::ResponseWriter& w, http::Request& r, const Deps& deps, const std::string& item_id,
                         bool with_row, const tmpl::Map& extra = {});

}  // namespace cv::pages
