#pragma once
// The main till's end of the till link: one peer per linked till, keyed by
// till id. It greets each till, announces changed shop data, relays the
// cloud's check-in requests, asks a till to update, keeps each till's last
// report and answers who is linked. Admission stops at MaxConns links; a
// newer link of the same till replaces the older one. Thread-safe.

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <condition_variable>
#include <string>
#include <vector>

#include "internal/tilllink/peer.h"

namespace cv::http {
class Request;
class ResponseWriter;
}  // namespace cv::http

namespace cv::tilllink {

struct HubOptions {
  Config config;
  std::function<tilllink::Hello(const Context&, std::string_view till_id)> Hello;
  std::function<void(std::string_view till_id)> OnFrame;
  nanoseconds OnFrameEvery{};
  std::function<void(std::string_view till_id, const Report&)> OnReport;
};

struct PeerInfo {
  std::string TillID;
  tilllink::Hello hello;
  bool HasHello = false;
  std::chrono::system_clock::time_point LastFrame;
  Report report;
  bool HasReport = false;
};

class Hub final : public PeerHost {
 public:
  explicit Hub(HubOptions opts);
  ~Hub() override;

  // Serves one authenticated till's link until it ends.
  void Serve(http::ResponseWriter& w, http::Request& r, std::string_view till_id);
  void ServeConn(std::string_view till_id, std::unique_ptr<Conn> c);
  void Handle(std::string_view type, RequestHandler h);
  void Nudge(const std::vector<std::string>& topics);
  void RelayCloudCheckin(const std::vector<std::string>& scopes, int64_t link_version);
  Status RequestUpdate(std::string_view till_id, std::string_view target);
  int ResendHello(const Context& ctx);
  void Disconnect(std::string_view till_id);
  std::shared_ptr<Peer> PeerOf(std::string_view till_id) const;
  int Len() const;
  std::vector<PeerInfo> Peers() const;
  std::optional<Report> ReportOf(std::string_view till_id) const;
  void Close();
  const Config& cfg() const { return cfg_; }

  // PeerHost
  void gotHello(Peer&, std::string_view, const tilllink::Hello&) override {}
  void gotMessage(Peer& p, const Envelope& e) override;
  RequestHandler handler(std::string_view type) override;
  std::optional<std::string> helloFor(const Context& ctx, std::string_view till_id) override;
  std::pair<std::function<void(std::string_view)>, nanoseconds> onFrame() override;
  bool oneWay(std::string_view) override { return false; }

 private:
  bool admit(std::string_view till_id) const;  // under mu_
  bool isLive(const Peer& p) const;             // under mu_
  void storeReportLocked(const std::string& till_id, Report r);
  tilllink::Hello baseHello(const Context& ctx, std::string_view till_id);

  HubOptions opts_;
  Config cfg_;
  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<Peer>, std::less<>> peers_;
  std::map<std::string, Report, std::less<>> reports_;
  std::map<std::string, RequestHandler, std::less<>> handlers_;
  bool closed_ = false;
  int serving_ = 0;
  std::condition_variable wg_cv_;
};

}  // namespace cv::tilllink
