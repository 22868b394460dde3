#pragma once
// The health probe "/healthz": 200 "ok" for every method, reading nothing and
// touching nothing. The desktop shell probes it before attaching to a running
// server; other tills and reachability monitors use it too. Other devices of
// the network reach it and it needs no sign-in.

namespace cv::http {
class ServeMux;
}

namespace cv::pages {

void registerHealth(http::ServeMux& mux);

}  // namespace cv::pages
