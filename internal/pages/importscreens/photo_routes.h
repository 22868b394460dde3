#pragma once
// The photo import's routes: "POST /api/import/photos" reads a CSV list, a
// ZIP archive of photos or both (and a photos folder on this till), runs the
// import as a preview or for real and answers the report fragment;
// "GET /api/import/photos/failed.csv" serves an import's failed rows to the
// user who ran it, for an hour. One photo import runs at a time in the
// process, and only on a main (or single) till: the photos reach the other
// tills from there. The routes share one state made here; kept reports live
// in memory only (at most 8).

#include <memory>

namespace cv::auth {
class Router;
}
namespace cv::photoimport {
class URLFetcher;
}

namespace cv::pages {
struct Deps;
struct SaleServices;
}  // namespace cv::pages

namespace cv::pages::importscreens {

// fetcher: what web addresses are downloaded through; none for the shop's
// own (https, the block list, the platform's trust). A stored photo shows in
// the open baskets, sale's table sessions' among them.
void registerImportPhotos(auth::Router& router, const Deps& deps, const SaleServices& sale,
                          std::shared_ptr<const photoimport::URLFetcher> fetcher = nullptr);

}  // namespace cv::pages::importscreens
