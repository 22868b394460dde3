#pragma once
// The checks every catalogue screen and write makes first: the right to
// manage the catalogue (as a plain-text refusal for fragments and JSON, or
// the error page for a page), and the refusal of the changes a till that
// follows a main till never makes, not even through its main till.

#include <string_view>

namespace cv::http {
class Request;
class ResponseWriter;
}  // namespace cv::http

namespace cv::pages {
struct Deps;
}  // namespace cv::pages

namespace cv::pages::catalogscreens {


// Whether the signed-in user's role holds "catalog_management".
bool canManageCatalog(const Deps& deps, http::Request& r);
// canManageCatalog, or a plain-text 403 "common.error.manager_or_admin_required" and false.
bool requireCatalogManager(const Deps& deps, http::ResponseWriter& w, http::Request& r);
// canManageCatalog, or the 403 error page and false.
bool requireCatalogManagerPage(const Deps& deps, http::ResponseWriter& w, http::Request& r);
// True on a main or single till; on a following till a plain-text 409 with
// the key and false.
bool refuseOnAdditionalTill(const Deps& deps, http::ResponseWriter& w, http::Request& r, std::string_view key);

}  // namespace cv::pages::catalogscreens
