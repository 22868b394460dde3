/*
 * Defines the one instance of each kitchen error that station_repo.cpp wraps in its messages and
 * callers then match by identity.
 */
#include "internal/kitchen/errors.h"

namespace cv::kitchen {

const Error ErrInvalidDestinationType("invalid destination type");
const Error ErrInvalidPrinterAddress("invalid printer address");
const Error ErrPrinterAddressRequired("printer address required");
const Error ErrStationNotFound("kitchen station not found");
const Error ErrRouteTargetNotFound("route names a station or owner that does not exist");

}  // namespace cv::kitchen
