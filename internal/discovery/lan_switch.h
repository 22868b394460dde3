#pragma once
// The process-wide switch that turns LAN discovery off ("CV_LAN_DISCOVERY"):
// while it is on, mDNS browses answer nothing and printer discovery answers an
// empty list at once. Off unless set; read and written atomically.

namespace cv::discovery {

// Boot sets it to the opposite of the configuration's LANDiscovery.
void SetLANDisabled(bool disabled);
bool LANDisabled();

}  // namespace cv::discovery
