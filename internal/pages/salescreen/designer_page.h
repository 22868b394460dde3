#pragma once
// The quick-button designer ("/designer"): a search that adds items as quick
// buttons beside a live copy of the sale screen's tile panel in edit mode,
// whose category list is edited in place through the designer's own category
// routes (create, rename and recolour, reorder, retire and bring back). Every
// write needs "catalog_management"; a following till sends it to its main
// till.

namespace cv::auth {
class Router;
}

namespace cv::pages {
struct Deps;
struct SaleServices;
}  // namespace cv::pages

namespace cv::pages::salescreen {


// "/designer", answering any method.
void registerDesigner(auth::Router& router, const Deps& deps, const SaleServices& sale);

// "POST /api/designer/categories", "/reorder", "/{id}" and "/{id}/active".
void registerDesignerCategoriesAPI(auth::Router& router, const Deps& deps);

}  // namespace cv::pages::salescreen
