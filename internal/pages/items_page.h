#pragma once
// The items back office: "/items" shows a rail of item sections (catalogue,
// categories, inventory, modifiers, option sets, as plug-ins amend them)
// beside the chosen section's own page, whose first one is rendered in
// process and embedded. A section page swapped into the panel sends an
// out-of-band copy of the rail along, so the highlighted row follows.

#include <string>
#include <string_view>
#include <vector>

#include "internal/uislot/slot.h"

namespace cv::auth {
class Router;
}
namespace cv::http {
class Request;
class ResponseWriter;
}  // namespace cv::http

namespace cv::pages {

struct Deps;

namespace itemsnav {

struct Section {
  std::string NameKey;
  std::string SubtitleKey;
  std::string Href;  // empty: a disabled row
};

// The base sections with the amendments applied; a relabelled section whose
// new key has no translation in the locale keeps its former label.
std::vector<Section> Resolve(std::string_view locale, const std::vector<uislot::Amendment>& amendments);
// Resolve over the items amendments of deps, with the rows of sections that
// the router does not serve yet shown disabled ("coming soon").
std::vector<Section> Sections(const auth::Router& router, const Deps& deps, std::string_view locale);
// The rail marked for an out-of-band swap with current highlighted; nothing
// for a request the items page itself makes for its panel, or on a failure.
void WriteRailOOB(http::ResponseWriter& w, http::Request& r, std::string_view current,
                  const std::vector<Section>& sections);

}  // namespace itemsnav

// The section's page as the panel shows it: the router serves an in-process
// htmx request for it as the page's user, in the page's language; any status
// but 200 gives an error card (and a log line).
std::string embedItemsSection(auth::Router& router, http::Request& r, std::string_view address,
                              std::string_view locale);

// "/items".
void registerItemsPage(auth::Router& router, const Deps& deps);

}  // namespace cv::pages
