#pragma once
// The administration panel ("GET /admin"): the set-once destinations of a
// shop as a tree of clusters on the left, the chosen destination's own
// content on the right. A tree row swaps only the right pane and pushes the
// destination's address, so every destination stays linkable; a plain
// request for one still gets its whole page. The destinations that load into
// the pane append the tree, marked for an out-of-band swap, to their fragment
// answers so that the highlighted row follows the click.

#include <string>
#include <string_view>
#include <vector>

#include "internal/uislot/slot.h"
#include "platform/template/value.h"

namespace cv::http {
class Request;
class ResponseWriter;
}  // namespace cv::http
namespace cv::auth {
class Router;
}

namespace cv::pages {

struct Deps;

struct adminTreeEntry {
  uislot::Entry Entry;
  // The destination answers an htmx request with its content and the tree,
  // so the tree may load it into the right pane.
  bool FragmentCapable = false;
};

struct adminGroup {
  std::string HeadingKey;
  std::vector<adminTreeEntry> Entries;
};

// The entries in their clusters (fiscal, locations, localisation, in that
// order, each in its own order); the others, in the order given, under
// "admin.group.other". Empty clusters are left out.
std::vector<adminGroup> adminGroupsFor(const std::vector<uislot::Entry>& entries);
// groups, then the plug-ins' administration pages under "nav.plugins".
std::vector<adminGroup> withPluginAdminGroup(const Deps& deps, http::Request& r, std::vector<adminGroup> groups);
// The tree for the request's user.
std::vector<adminGroup> adminTreeGroups(const Deps& deps, http::Request& r);
// The first fragment-capable entry's link, or "".
std::string firstFragmentCapableHref(const std::vector<adminGroup>& groups);

// Appends the tree with current marked, as an out-of-band swap, unless the
// request is the panel's own embedding or a destination's in-pane swap.
// A tree that cannot be drawn is left out: only the highlight stays behind.
void writeAdminTreeOOB(http::ResponseWriter& w, const http::Request& r, tmpl::FuncMap funcs,
                       std::string_view current, const std::vector<adminGroup>& groups);
// The destination at link as the fragment its tree row would load, served
// through router on behalf of the request's user; an error card when the
// destination does not answer 200.
std::string embedAdminSection(const auth::Router& router, http::Request& r, std::string_view link);

// A destination's page: the whole page, or for a fragment swap its content
// and, for the panel, the tree with href current.
void renderAdminDestination(http::ResponseWriter& w, http::Request& r, const Deps& deps, std::string page_path,
                            tmpl::Value data, std::string_view href);

// "GET /admin".
void registerAdmin(auth::Router& router, const Deps& deps);

}  // namespace cv::pages
