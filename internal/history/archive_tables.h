#pragma once
// The transaction tables a history reset moves into their "_archive" twins,
// with the columns copied, children before parents (a restore walks the list
// backwards). A column added to one of these tables is added to its twin and
// to its list here in the same schema change: the copy names its columns, so
// a column missing from either would be lost silently on a reset and restore.
// held_sales.tracking_token is the one exception: its triggers derive it from
// the payload, again on the insert that restores a row.

#include <span>
#include <string_view>

namespace cv::history {

struct ArchiveTable {
  std::string_view Name;
  std::string_view Columns;  // comma-separated, in copy order
};

std::span<const ArchiveTable> resetArchiveTables();

// The live tables that must all be empty before a batch is restored: anything
// in them means the till traded since the reset. Checked in this order.
std::span<const std::string_view> restoreGuardTables();

}  // namespace cv::history
