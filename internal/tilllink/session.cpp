/*
 * Puts a caller's callbacks around one link: Run, Notify and Close go down to the Peer, and what
 * the Peer receives comes back through the PeerHost overrides, which consult the handlers stored
 * at construction.
 */
#include "internal/tilllink/session.h"

#include "internal/tilllink/ws.h"

namespace cv::tilllink {

// types_ is filled from h_ because h has already been moved from, which relies on h_ being
// declared before types_.
Session::Session(SessionHandlers h, std::unique_ptr<Conn> c, Config cfg)
    : h_(std::move(h)), types_(h_.OneWay.begin(), h_.OneWay.end()) {
  p_ = std::make_unique<Peer>(this, 't', "cloud", std::move(c), withDefaults(cfg));
}

void Session::Run() { p_->run(); }

Status Session::Notify(std::string_view type, std::optional<std::string> payload) {
  return p_->Notify(type, std::move(payload));
}

void Session::Close(std::string_view bye_reason) { p_->shutdown(close::kGoingAway, "closing", bye_reason); }

SessionEnd Session::End() const {
  SessionEnd e;
  if (auto err = p_->readErr()) e.RemoteCode = remoteCloseCode(*err);
  e.PeerBye = p_->peerBye();
  e.TimedOut = p_->closeCode() == close::kNoFrame;
  return e;
}

void Session::gotHello(Peer&, std::string_view raw, const tilllink::Hello&) {
  if (h_.OnHello) h_.OnHello(raw);
}

void Session::gotMessage(Peer&, const Envelope& e) {
  // The fixed notices reach the caller only when it named them.
  if (h_.OnMessage && types_.contains(e.type)) h_.OnMessage(e);
}

// A type without an entry gives an empty RequestHandler, so the result has to be tested before it
// is called.
RequestHandler Session::handler(std::string_view type) {
  auto it = h_.Requests.find(type);
  return it == h_.Requests.end() ? RequestHandler() : it->second;
}

std::optional<std::string> Session::helloFor(const Context& ctx, std::string_view) {
  return h_.Hello ? h_.Hello(ctx) : std::nullopt;
}

Result<std::unique_ptr<Session>> DialSession(const Context& ctx, std::string_view url, std::string_view bearer,
                                             Config cfg, SessionHandlers h) {
  // Defaults go in before dialling because dial takes its read limit from cfg.
  cfg = withDefaults(cfg);
  auto c = dial(ctx, url, bearer, cfg.ReadLimit);
  if (!c) return Fail(c.error());
  return std::make_unique<Session>(std::move(h), std::move(*c), cfg);
}

}  // namespace cv::tilllink
