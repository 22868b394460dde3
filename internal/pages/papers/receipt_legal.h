#pragma once
// The legal notices that receipt-template plug-ins put on the receipt: each
// active plug-in's "receipt_template" entries, their lines read from the
// entry's configuration ("legal_lines", then "legal_text" split at line
// feeds), headed by the plug-in's name and the version it had when the sale
// was made. A plug-in's configuration is not the till's own text: its lines
// are shown as text, never as markup, and bounded in count and length.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/time.h"

namespace cv {
class Context;
}
namespace cv::db {
class Querier;
}

namespace cv::pages::papers {

struct receiptLegalBlock {
  std::string PluginID;
  std::string PluginName;
  std::string PluginVersion;  // the version at the sale's time, else the current one
  int64_t Priority = 0;       // ascending
  std::vector<std::string> Lines;  // trimmed, none empty
  bool operator==(const receiptLegalBlock&) const = default;
};

// What one receipt carries at most of the plug-ins' notices: more blocks,
// more lines of a block and the rest of a longer line are left out.
inline constexpr size_t kMaxLegalBlocks = 8;
inline constexpr size_t kMaxLegalLines = 12;
inline constexpr size_t kMaxLegalLineChars = 200;

// The lines of the list, trimmed, then those of the text split at line
// feeds, trimmed; empty ones dropped, each cut to kMaxLegalLineChars
// characters (whole UTF-8 sequences), at most kMaxLegalLines.
std::vector<std::string> normalizeLegalLines(std::string_view legal_text, const std::vector<std::string>& legal_lines);

// The blocks of the live receipt-template entries, by priority (the entry's
// "priority", else its sort order), then plug-in id, then version; with a
// sale time each names the plug-in's version at that time when the store
// knows it. An entry whose configuration does not parse, or gives no line, has
// no block. Fails with the store's error.
Result<std::vector<receiptLegalBlock>> loadReceiptLegalBlocks(const Context& ctx, db::Querier& q,
                                                              std::optional<Time> sale_time);

}  // namespace cv::pages::papers
