#pragma once
// How a package registers its routes: through one function, which the start's
// route-family table calls for every family of the table that the package
// serves, in the table's order. A family may be served by two packages (the
// shell's part first); each registers its own part.

#include <span>
#include <string_view>

namespace cv::auth {
class Router;
}

namespace cv::pages {

struct Deps;

// Registers the package's part of the family; false when the package serves none.
using RegisterRoutes = bool (*)(auth::Router& router, const Deps& deps, std::string_view family);

// One family a package serves, and what registers it.
struct FamilyRoutes {
  std::string_view family;
  void (*reg)(auth::Router&, const Deps&) = nullptr;
};

// Registers the entry of the family; false when families holds none.
bool registerFamily(std::span<const FamilyRoutes> families, auth::Router& router, const Deps& deps,
                    std::string_view family);

// The shell's own families: static files, themes, health, notices, ...
bool registerShellRoutes(auth::Router& router, const Deps& deps, std::string_view family);

}  // namespace cv::pages
