#pragma once
// The health probe "/healthz": 200 "ok" for every method, reading nothing and
// touching nothing. The desktop shell probes it before attaching to a running
// server; other tills and reachability monitors use it too. Other devices of
// the network reach it and it needs no sign-in.

namespace cv::auth {
class Router;
}

namespace cv::pages {

void registerHealth(auth::Router& router);

}  // namespace cv::pages
