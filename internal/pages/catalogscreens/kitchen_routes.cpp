#include "internal/pages/catalogscreens/kitchen_routes.h"

#include "internal/catalog/errors.h"

namespace cv::pages::catalogscreens {

Result<std::vector<kitchenStation>> listKitchenStations(const Context&, const Deps&) {
  return std::vector<kitchenStation>{};
}

Result<std::vector<std::string>> stationRoutesFor(const Context&, const Deps&, std::string_view, std::string_view,
                                                  std::string_view) {
  return std::vector<std::string>{};
}

Status replaceStationRoutes(const Context&, const Deps&, std::string_view, std::string_view, std::string_view,
                            std::span<const std::string> ids) {
  // Without stations no id can be stored; callers check ids against the list first.
  if (!ids.empty()) return Fail(catalog::ErrKitchenStationNotFound);
  return Ok();
}

}  // namespace cv::pages::catalogscreens
