/*
 * Keeps one process-wide channel orders source, set and read under a mutex, and answers two report
 * tabs with status 200 and no body.
 */
#include "internal/pages/reports_tabs.h"

#include <memory>
#include <mutex>

#include "internal/pages/report_window.h"
#include "platform/http/http.h"

namespace cv::pages {

namespace {

// Allocated once and not destroyed, so the lock stays usable while static objects are torn down at
// exit.
std::mutex& sourceMu() {
  static auto* mu = new std::mutex;
  return *mu;
}
ChannelOrdersSource& sourceSlot() {
  static auto* s = new ChannelOrdersSource;
  return *s;
}

}  // namespace

void setChannelOrdersSource(ChannelOrdersSource source) {
  std::lock_guard lock(sourceMu());
  sourceSlot() = std::move(source);
}

ChannelOrdersSource channelOrdersSource() {
  std::lock_guard lock(sourceMu());
  return sourceSlot();
}

void renderFigureTab(const Deps&, http::ResponseWriter& w, http::Request&, std::string_view, const reportWindow&) {
  w.WriteHeader(200);
}

void renderEODTab(const Deps&, http::ResponseWriter& w, http::Request&) { w.WriteHeader(200); }

}  // namespace cv::pages
