#pragma once
// The category tree: its records and the routines the whole-category save,
// the kitchen-station screens and other stores share.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/db/db.h"

namespace cv::catalog {

struct CategoryNode {
  std::string ID;
  std::string Name;
  // Empty for a top-level category.
  std::string ParentID;
  int64_t SortOrder = 0;
  std::string Color;
  bool IsActive = false;
  std::string ImagePath;
  std::string Icon;
  bool SellScreenHidden = false;

  bool operator==(const CategoryNode&) const = default;
};

struct CategoryAdminRow {
  std::string ID;
  std::string Name;
  std::string ParentID;
  int64_t SortOrder = 0;
  std::string Color;
  bool IsActive = false;
  // Active items directly in the category.
  int64_t ItemCount = 0;
  // Of those, the ones neither hidden from nor removed from the sale screen.
  int64_t VisibleItemCount = 0;
  std::string ImagePath;
  std::string Icon;
  bool SellScreenHidden = false;
  std::string UpdatedAt;
};

struct CategoryPictureRow {
  std::string Name;
  std::string ImagePath;
  std::string Icon;
};

// Absent fields leave that part unchanged; a present empty list removes every
// link of its kind.
struct CategoryPatch {
  std::optional<std::string> Name;
  std::optional<std::string> Color;
  std::optional<std::vector<std::string>> GroupIDs;
  std::optional<std::vector<std::string>> StationIDs;
};

struct CategoryPatchResult {
  std::string Name;
  // The links now stored, in order; empty when the patch carried no list.
  std::vector<std::string> GroupIDs;
  std::vector<std::string> StationIDs;
};

struct CategoryLinks {
  std::vector<std::string> GroupIDs;
  std::vector<std::string> StationIDs;
};

}  // namespace cv::catalog
