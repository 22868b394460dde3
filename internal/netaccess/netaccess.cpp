/*
 * Keeps the demo flag that the HTTP and dial guards consult on each call. StartService looks at it
 * only once, so setting the flag later does not stop a service that is already running.
 */
#include "internal/netaccess/netaccess.h"

#include <atomic>

#include "internal/base/text.h"
#include "internal/logging/logger.h"

namespace cv::netaccess {

const Error ErrOutboundDisabled("outbound network is disabled on the public demo till");

namespace {
std::atomic<bool> demo{false};
}  // namespace

void SetDemo(bool on) { demo.store(on, std::memory_order_release); }

bool Demo() { return demo.load(std::memory_order_acquire); }

bool StartService(std::string_view name, const std::function<void()>& start) {
  if (Demo()) {
    logging::L().Infof("demo mode (ADR-0113): not starting network service {}", Quote(name));
    return false;
  }
  if (start) start();
  return true;
}

}  // namespace cv::netaccess
