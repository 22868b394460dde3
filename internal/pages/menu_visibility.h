#pragma once
// Who sees which menu destination: the visibility keys of the menu's entries
// answered for one request, and the administration destinations, which open
// from the administration panel rather than from the menu.

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/pages/menu.h"
#include "internal/uislot/slot.h"

namespace cv::http {
class Request;
}

namespace cv::pages {

struct Deps;

// The menu group of the administration destinations: only the panel's own
// entry ("/admin") of it shows in the menu.
inline constexpr std::string_view kAdminMenuGroup = "menu.group.administration";

// The visibility keys asked for one request, each answered once. Not shared
// between requests or threads.
class menuVisibility {
 public:
  menuVisibility(const Deps& deps, http::Request& r) : deps_(deps), r_(r) {}
  // An empty key is visible; a permission key is the user's permission;
  // "fiscal_register_de" holds for a holder of "settings" in a German shop
  // whose tax plug-in is active; "fiscal_device_tr" needs a fiscal device
  // this till does not run yet; "administration" holds while any
  // administration destination is visible; any other key (a plug-in slot's
  // rule among them) is not.
  bool visible(std::string_view key);

 private:
  const Deps& deps_;
  http::Request& r_;
  std::map<std::string, bool, std::less<>> memo_;
};

// The German tax plug-in ("com.corvane.tax-de") is installed and active; a
// failed read counts as not active.
bool fiscalRegisterPluginActive(const Context& ctx, const Deps& deps);

// The menu's entries before amendments: the navigation menu's items (core
// entries as the core table has them, plug-in items after them in order),
// then the core entries that are not in the navigation bar.
std::vector<uislot::Entry> menuSlotEntries(const std::vector<MenuItem>& items);

// The administration destinations the request's user may open, resolved with
// the menu amendments, in their order. Destinations this build does not serve
// yet are left out, so the panel never opens a missing page.
std::vector<uislot::Entry> visibleAdminEntries(const Deps& deps, http::Request& r);

}  // namespace cv::pages
