#pragma once
// The photo run: for each row the one item with its SKU, the photo from its
// source (a web address, the ZIP archive, then the photos folder), checked
// to be a PNG or JPEG within the limits, decoded and scaled, and, when the
// run commits, stored on the item. A preview does all of it but the storing.
// Rows run one after the other on the caller's thread; the caller allows one
// run at a time. Nothing else about an item changes.

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "catimport/photoimport/photo_list.h"
#include "internal/base/context.h"
#include "internal/base/error.h"

namespace cv::imaging {
struct Image;
}

namespace cv::photoimport {

class Zip;
class URLFetcher;

inline constexpr int64_t kMaxPhotoBytes = 10 * 1024 * 1024;
inline constexpr int64_t kMaxRunBytes = int64_t{1} << 30;

// Every status a row can end in, in the order summaries list them; the
// first three are the rows that succeeded.
inline constexpr std::array<std::string_view, 18> kStatuses = {
    "add",        "replace",   "skipped_has_photo", "unknown_sku",    "ambiguous_sku", "duplicate_sku",
    "variant_sku", "no_source", "outside_folder",    "not_found",      "not_regular",   "too_big",
    "not_image",  "image_too_large", "fetch_failed", "blocked_url",    "store_failed",  "total_limit"};
bool Succeeded(std::string_view status);

struct RowResult {
  int64_t Line = 0;
  std::string SKU;
  std::string Status;
  bool operator==(const RowResult&) const = default;
};

struct Report {
  bool Committed = false;
  std::vector<RowResult> Rows;  // in input order
  std::map<std::string, int64_t, std::less<>> Counts;  // statuses some row received
  // "line","sku","reason" of each failed row, a SKU that a spreadsheet would
  // read as a formula behind an apostrophe; records end in a line feed. The
  // first error of write comes back.
  Status WriteFailedCSV(const std::function<Status(std::string_view)>& write) const;
};

// The catalogue as the run asks it.
class Catalog {
 public:
  virtual ~Catalog() = default;
  struct SKUItems {
    std::vector<std::string> ItemIDs;  // at most three
    bool VariantHasSKU = false;        // when no item has it
  };
  virtual Result<SKUItems> ItemsBySKU(const Context& ctx, std::string_view sku) = 0;
  virtual Result<bool> HasPhoto(const Context& ctx, std::string_view item_id) = 0;
};

// Stores the decoded (thumbnail-sized) photo on the item.
using StorePhoto = std::function<Status(const Context& ctx, std::string_view item_id, const imaging::Image& img)>;

struct RunInput {
  std::vector<Row> Rows;
  std::string Folder;            // validated by the caller; "" for none
  const Zip* Archive = nullptr;  // none
  bool Replace = false;
  bool Commit = false;
  Catalog* Items = nullptr;
  const URLFetcher* Fetcher = nullptr;  // none: every web address is refused
  StorePhoto Store;
};

// The report of the rows done. A catalogue error or the context's end stops
// the run there and comes back in stopped (photos stored before it stay).
Report Run(const Context& ctx, const RunInput& in, std::optional<Error>& stopped);

// One row per stem of the archive, sorted, numbered from 1.
std::vector<Row> RowsFromZip(const Zip& zip);

// The status a source's error stands for.
std::string_view mapErr(const Error& err);

}  // namespace cv::photoimport
