#pragma once
// The render a basket answer leaves on the sale screen, which the screen
// names in its next basket request ("X-CV-Basket-Rev"), so that a change of
// one line is answered with that line.

#include <string>

namespace cv::benchsupport {

// "" when the answer carries no basket.
inline std::string BasketRenderOf(const std::string& body) {
  auto at = body.find("data-rev=\"");
  if (at == std::string::npos) return {};
  at += 10;
  return body.substr(at, body.find('"', at) - at);
}

}  // namespace cv::benchsupport
