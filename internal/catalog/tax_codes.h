#pragma once
// Tax codes: a named rate in basis points with an optional second rate for
// takeaway sales.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/db/querier.h"

namespace cv::catalog {

// JSON keys in catalog_json.h.
struct TaxCodeView {
  std::string ID;
  std::string Name;
  int64_t RateBP = 0;
  // Absent when takeaway sales use RateBP.
  std::optional<int64_t> TakeawayRateBP;
  bool IsActive = false;

  bool operator==(const TaxCodeView&) const = default;
};

// The request of SaveTaxCodeTx; an absent field leaves its column as stored.
struct TaxCodeSave {
  std::string ID;
  // Create the code when the id is unknown.
  bool Create = false;
  std::optional<std::string> Name;
  std::optional<int64_t> RateBP;
  std::optional<int64_t> TakeawayBP;
  bool ClearTakeaway = false;
  std::optional<bool> Active;
};

struct TaxCodeSaveResult {
  bool Created = false;
  // The name now stored.
  std::string Name;
  // The fields the request carried, among "name", "rate_basis_points",
  // "takeaway_rate_basis_points" and "active", in that order.
  std::vector<std::string> Changed;
};

// Answers true when the shop's country does not allow the rate pair.
using TaxRateRefused = std::function<bool(int64_t rate_bp, std::optional<int64_t> takeaway_bp)>;

// The two codes every shop starts with (ids of the schema's own rows), which
// follow the shop's country until it sells.
inline constexpr std::string_view kStandardTaxCodeID = "tax_std";
inline constexpr std::string_view kReducedTaxCodeID = "tax_red";
// The schema's zero-rated code: its rate stays 0, its name follows the country.
inline constexpr std::string_view kZeroTaxCodeID = "tax_zero";

// What SetStartingTaxCodes makes of those rows.
struct StartingTaxCodes {
  std::string StandardName;  // empty: the code keeps its name
  int64_t StandardRateBP = 0;
  std::string ReducedName;  // empty: the code keeps its name
  // None where the country has no general reduced rate.
  std::optional<int64_t> ReducedRateBP;
  std::string ZeroName;  // empty: the zero-rated code keeps its name
};

struct FoundTaxCode {
  std::string ID;
  bool Created = false;
};

}  // namespace cv::catalog
