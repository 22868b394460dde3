#pragma once
// Development only: fixed answers for five paths of the cloud's install API,
// checking the shape of what arrives and storing nothing. Registered with
// development mode on or CV_ENABLE_MARKETPLACE_STUB="true".

#include "internal/auth/router.h"
#include "internal/pages/deps.h"

namespace cv::pages::pluginmgmt {

void registerMarketplaceV1Stub(auth::Router& router, const Deps& deps);

}  // namespace cv::pages::pluginmgmt
