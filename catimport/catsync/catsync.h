#pragma once
// The catalogue sync behind the import plug-ins: one way from another system
// into the catalogue. Run takes the neutral rows a plug-in submitted (one JSON
// object each) and plans every row as "new", "updated", "unchanged" or
// "issue"; in commit mode it applies the new and updated rows too, a hundred
// planned rows to a transaction and every row in a savepoint of its own, so
// one bad row undoes only itself and a failed batch only its batch. Each row
// it applies is linked to its item under the run's source, so the next run of
// the same source updates that item. Items a source stops listing are left
// alone. Nothing is kept between runs; Run takes no lock of its own (the
// caller lets one commit of a source run at a time).

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"

namespace cv::db {
class DB;
}

namespace cv::catsync {

inline constexpr size_t kMaxRows = 20000;
inline constexpr size_t kMaxSamples = 50;
inline constexpr int kBatchRows = 100;

struct RunOptions {
  // "<plug-in>#<entry>", set by the till: the links' namespace; the part
  // before the first "#" names the family of sibling sources. Required.
  std::string Source;
  // An earlier source id (the plug-in alone) whose links are still honoured
  // and written again under Source; empty or Source itself for none.
  std::string LegacySource;
  bool Commit = false;
  // Where stock is compared and moved; required with SyncStock.
  std::string StockLocationID;
  std::string ActorID;
  bool SyncStock = false;
};

// One row's outcome; Row counts from 1.
struct Sample {
  int64_t Row = 0;
  std::string ExternalID, Name, Action;
  std::vector<std::string> Changes;
  // The English text of the issue, its code and arguments; the screens show
  // the code's own message.
  std::string Issue, IssueCode;
  std::vector<std::string> IssueArgs;
};

struct Result {
  int64_t New = 0, Updated = 0, Unchanged = 0, Issues = 0;
  // Those of the first 50 rows.
  std::vector<Sample> Samples;
};

// The result, and the error that stopped the run early. A commit that stops
// answers the result of the batches it committed (they stay), a preview an
// empty one.
std::pair<Result, std::optional<Error>> Run(const Context& ctx, db::DB& db, const std::vector<std::string>& rows,
                                            const RunOptions& opts);

// Every issue code a row can end with, in the order of the issue table; the
// screens show "import.issue.<code>" with the issue's arguments.
const std::vector<std::string>& IssueCodes();

}  // namespace cv::catsync
