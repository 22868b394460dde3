#pragma once
// The sample shop behind the import page's sample card: a grocery catalogue
// with categories, prices and stock, three customers and three promotion
// codes, each flagged as sample data, loaded with one press. Loads are
// serialised by one process-wide lock, so two presses at once load once.

#include <cstdint>
#include <string_view>

#include "internal/base/error.h"

namespace cv {
class Context;
}
namespace cv::auth {
class Router;
}
namespace cv::db {
class DB;
class Querier;
}  // namespace cv::db
namespace cv::http {
class ResponseWriter;
}
namespace cv::pages {
struct Deps;
}

namespace cv::pages::importscreens {

// Absent (no sample item), partial (sample items but no sample customers or
// promotions: a load that stopped half-way) or loaded.
struct SampleState {
  int64_t Items = 0;
  bool Loaded = false;
};
Result<SampleState> sampleDataState(const Context& ctx, db::Querier& q);

// Seeds the catalogue, then the customers and promotions even when the
// catalogue failed; every insert skips rows that exist, so a second load adds
// only what is missing. A seeded catalogue's takeaway rates reach an active
// German tax plug-in. "seed sample catalogue: ..." or
// "seed sample customers/promos: ...".
Status loadSampleData(const Context& ctx, db::DB& db);

// The answer fragments of the load, in the locale: the success block with
// the marker attribute, and the failure block with a fresh load button.
void writeSampleDataResult(http::ResponseWriter& w, std::string_view locale, std::string_view marker,
                           std::string_view message);
void writeSampleDataError(http::ResponseWriter& w, std::string_view locale);

// "POST /api/import/sample-data", for "import_export".
void registerSampleData(auth::Router& router, const Deps& deps);

}  // namespace cv::pages::importscreens
