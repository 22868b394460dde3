#pragma once
// The conditions the kitchen station store's callers test for, by identity
// through any wrapping (cv::Is).

#include "internal/base/error.h"

namespace cv::kitchen {

// A destination type other than exactly "printer", "display" or "both".
extern const Error ErrInvalidDestinationType;  // "invalid destination type"
// A printer address that ValidPrinterAddress refuses.
extern const Error ErrInvalidPrinterAddress;  // "invalid printer address"
// An empty printer address for a station that prints ("printer" or "both").
extern const Error ErrPrinterAddressRequired;  // "printer address required"
// No station has the id (update, printer address, enabled). The wrapping
// text ends with "not found" too.
extern const Error ErrStationNotFound;  // "kitchen station not found"
// A route replacement named a station, item or category that does not
// exist; the owner's previous routes are left as they were.
extern const Error ErrRouteTargetNotFound;  // "route names a station or owner that does not exist"

}  // namespace cv::kitchen
