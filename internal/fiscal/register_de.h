#pragma once
// A German shop's notification data for the tax office: one entry per till
// and signing device (kind, software, serials, certification, dates), kept
// as JSON under "fiscal_register:<id>" in the storage of the German tax
// plug-in, which reads them by key. The till's name, its location and that
// location's address come from the live tables when entries are listed.
//
// An entry is never deleted: decommissioning only sets its date. The plug-in
// itself may read these keys but not write them (the host refuses).

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/db/querier.h"

namespace cv::fiscal {

inline constexpr std::string_view kTaxDEPluginID = "com.corvane.tax-de";

struct RegisterLocationRow {
  std::string RegisterID, RegisterName, LocationID, LocationName, LocationStreet, LocationPostcode, LocationCity;
};

// Every register, active or not, with its location; a retired row's
// "~<own id>" ending is dropped from both names. No particular order.
Result<std::vector<RegisterLocationRow>> ListRegisterLocations(const Context& ctx, db::Querier& q);
// Sets the three address columns as given; an unknown location is refused.
Status SetStockLocationAddressDE(const Context& ctx, db::Querier& q, std::string_view location_id,
                                 std::string_view street, std::string_view postcode, std::string_view city);

struct FiscalRegisterDE {
  std::string ID, RegisterID, RegisterName, LocationID, LocationName, LocationStreet, LocationPostcode, LocationCity;
  std::string EasType, EasSoftware, EasSerial, TSESerial, TSECertificationID, TSEType, AcquiredOn;
  std::optional<std::string> CommissionedOn, DecommissionedOn;
  std::string CreatedAt, UpdatedAt;
};

struct FiscalRegisterDEInput {
  std::string RegisterID, EasType, EasSoftware, EasSerial, TSESerial, TSECertificationID, TSEType, AcquiredOn;
  std::optional<std::string> CommissionedOn;
};

// Holds the plug-in id only; texts and dates are the caller's to check.
class FiscalRegisterDEStore {
 public:
  explicit FiscalRegisterDEStore(std::string plugin_id = std::string(kTaxDEPluginID))
      : plugin_id_(std::move(plugin_id)) {}
  // The new entry's id; a register id that names no register is refused.
  Result<std::string> Create(const Context& ctx, db::Querier& q, const FiscalRegisterDEInput& in) const;
  // Entries with a location first, then by location name, register name and
  // acquisition date; a damaged entry is logged and left out, one whose
  // register is gone is left out.
  Result<std::vector<FiscalRegisterDE>> List(const Context& ctx, db::Querier& q) const;
  // Sets (or replaces) the decommissioning date.
  Status Decommission(const Context& ctx, db::Querier& q, std::string_view id, std::string_view date) const;

 private:
  std::string plugin_id_;
};

// The entry with the JSON keys every serialised form uses.
std::string FiscalRegisterDEJSON(const FiscalRegisterDE& e);
// The entries as a JSON array text.
std::string FiscalRegisterDEListJSON(const std::vector<FiscalRegisterDE>& list);

}  // namespace cv::fiscal

namespace cv::fiscal {

// Exactly "YYYY-MM-DD" naming a day of the calendar (2026-02-30 is none).
std::optional<std::chrono::sys_days> ParseRegisterDate(std::string_view text);

}  // namespace cv::fiscal
