#pragma once
// The fiscal payment device's predicates live with the shell, whose menu asks
// them too; the signing code names them as its own.

#include "internal/pages/fiscal_device_market.h"

namespace cv::pages::signing {

using pages::fiscalDeviceMarketActive;
using pages::fiscalDevicePluginActive;
using pages::kFiscalDeviceMethod;
using pages::kFiscalDevicePluginID;

}  // namespace cv::pages::signing
