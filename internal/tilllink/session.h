#pragma once
// A dialled link with handlers of the caller's own, the base of the till's
// realtime link to the vendor cloud: the other end is "cloud" and this end's
// message ids start with "t".

#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "internal/tilllink/peer.h"

namespace cv::tilllink {

struct SessionHandlers {
  std::function<std::optional<std::string>(const Context&)> Hello;  // raw JSON of the first frame's payload
  std::function<void(std::string_view raw)> OnHello;
  std::vector<std::string> OneWay;
  std::function<void(const Envelope&)> OnMessage;
  std::map<std::string, RequestHandler, std::less<>> Requests;
};

struct SessionEnd {
  int RemoteCode = 0;   // what the other end's close frame carried, 0 when none
  std::string PeerBye;  // the other end's bye reason ("shutdown" when it gave none)
  bool TimedOut = false;
};

class Session final : public PeerHost {
 public:
  Session(SessionHandlers h, std::unique_ptr<Conn> c, Config cfg);
  // Runs the link until it ends. Called once.
  void Run();
  Status Notify(std::string_view type, std::optional<std::string> payload);
  // Ends the link with 1001 "closing", a "bye" first when the reason is not empty.
  void Close(std::string_view bye_reason);
  // Meaningful once Run returned.
  SessionEnd End() const;
  Peer& peer() { return *p_; }

  void gotHello(Peer&, std::string_view raw, const tilllink::Hello&) override;
  void gotMessage(Peer&, const Envelope& e) override;
  RequestHandler handler(std::string_view type) override;
  std::optional<std::string> helloFor(const Context& ctx, std::string_view) override;
  bool oneWay(std::string_view type) override { return types_.contains(std::string(type)); }

 private:
  SessionHandlers h_;
  std::set<std::string> types_;
  std::unique_ptr<Peer> p_;
};

Result<std::unique_ptr<Session>> DialSession(const Context& ctx, std::string_view url, std::string_view bearer,
                                             Config cfg, SessionHandlers h);

}  // namespace cv::tilllink
