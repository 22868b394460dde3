#pragma once
// The main till's waiting links: a device that asked to pair may hold a
// WebSocket open while a manager decides, and hears the outcome ("approved",
// "denied" or "expired") in one "pairing" message the moment it is known;
// then the link closes. One link per pair request, at most eight at once; a
// newer link for the same request replaces the older one. Pings keep the link
// alive and notice a dead device. Who may open a link is decided by the
// route; this hub starts once the request is admitted. Thread-safe.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "internal/tilllink/peer.h"

namespace cv::http {
class Request;
class ResponseWriter;
}  // namespace cv::http

namespace cv::tilllink {

// The outcome to announce now, or "" while the request still waits.
using PendingRecheck = std::function<std::string()>;

class PendingHub {
 public:
  static constexpr size_t kMaxLinks = 8;
  static constexpr int64_t kReadLimit = 4096;

  // Zero fields of the link settings take the link's defaults.
  explicit PendingHub(Config cfg = {});
  ~PendingHub();
  PendingHub(const PendingHub&) = delete;
  PendingHub& operator=(const PendingHub&) = delete;

  // Admits and upgrades the request, then runs the link on the calling
  // thread until it ends. A zero expiry means none.
  void Serve(http::ResponseWriter& w, http::Request& r, std::string_view id,
             std::chrono::system_clock::time_point expires, PendingRecheck recheck);
  void ServeConn(std::string_view id, std::unique_ptr<Conn> c, std::chrono::system_clock::time_point expires,
                 PendingRecheck recheck);
  // Announces the outcome on the request's waiting link, if one is open; the
  // first outcome of a link wins.
  void Resolve(std::string_view id, std::string_view outcome);
  // Stops every link (a "bye" first) and refuses new ones; returns when every
  // link has ended.
  void Close();
  size_t Len() const;
  const Config& cfg() const { return cfg_; }

 private:
  struct Link;
  void runLink(const std::shared_ptr<Link>& l);

  Config cfg_;
  mutable std::mutex mu_;
  std::condition_variable_any ended_;
  std::map<std::string, std::shared_ptr<Link>, std::less<>> links_;  // mu_
  bool closed_ = false;                                              // mu_
  int running_ = 0;                                                  // mu_
};

}  // namespace cv::tilllink
