#pragma once
// How a package registers its routes: through one function, which the start's
// route-family table calls for every family of the table that the package
// serves, in the table's order. A family may be served by two packages (the
// shell's part first); each registers its own part. A package whose routes
// ask for one of the start's records beside Deps (DeviceServices, ...)
// declares it in its register function, and the route table hands it that
// record alone.

#include <cstddef>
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

// One family of a package that is handed the records R... beside Deps
// (at least one): the family's routes take Deps alone, or Deps and R....
template <class R, class... More>
struct FamilyRoutesWith {
  std::string_view family;
  void (*reg)(auth::Router&, const Deps&) = nullptr;
  void (*with)(auth::Router&, const Deps&, const R&, const More&...) = nullptr;
  constexpr FamilyRoutesWith(std::string_view f, void (*r)(auth::Router&, const Deps&)) : family(f), reg(r) {}
  constexpr FamilyRoutesWith(std::string_view f, void (*w)(auth::Router&, const Deps&, const R&, const More&...))
      : family(f), with(w) {}
};

// Registers the entry of the family; false when families holds none.
template <class R, class... More, size_t N>
bool registerFamily(const FamilyRoutesWith<R, More...> (&families)[N], auth::Router& router, std::string_view family,
                    const Deps& deps, const R& record, const More&... more) {
  for (const FamilyRoutesWith<R, More...>& f : families) {
    if (f.family != family) continue;
    if (f.reg) f.reg(router, deps);
    if (f.with) f.with(router, deps, record, more...);
    return true;
  }
  return false;
}

struct DeviceServices;
struct PluginServices;
struct FleetServices;
struct SaleServices;

// The shell's own families: static files, themes, health, notices, the
// network status and the window link (which ask for the devices), ...
bool registerShellRoutes(auth::Router& router, const Deps& deps, const DeviceServices& devices,
                         std::string_view family);

}  // namespace cv::pages
