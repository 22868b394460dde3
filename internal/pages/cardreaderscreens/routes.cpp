#include "internal/pages/cardreaderscreens/routes.h"

#include "internal/pages/cardreaderscreens/card_readers.h"

namespace cv::pages::cardreaderscreens {

namespace {

constexpr FamilyRoutes kFamilies[] = {
    {"registerCardReaders", registerCardReaders},
};

}  // namespace

bool registerRoutes(auth::Router& router, const Deps& deps, std::string_view family) {
  return registerFamily(kFamilies, router, deps, family);
}

}  // namespace cv::pages::cardreaderscreens
