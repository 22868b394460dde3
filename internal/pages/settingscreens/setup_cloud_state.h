#pragma once
// What the first-run wizard keeps between its requests, in memory only: the
// token its page hands out and every state-changing wizard route demands back
// (a page of another site cannot read it, so it cannot drive the wizard
// through a browser on the till), and the shop held from the cloud while the
// operator finishes the questions. One per server; safe from any thread.

#include <chrono>
#include <mutex>
#include <optional>
#include <string>

#include "internal/cloud/enrol/pairing.h"
#include "internal/languard/languard.h"

namespace cv::http {
class Request;
class ResponseWriter;
}  // namespace cv::http

namespace cv::pages::settingscreens {

// A cloud shop the operator paired with and has not yet committed.
struct heldCloudPairing {
  enroll::FirstTillPairing Pairing;
  std::string TillName;  // the till name typed when pairing
  std::chrono::system_clock::time_point HeldAt;
};

class setupCloudState {
 public:
  explicit setupCloudState(languard::Networks ui_nets = {}) : ui_nets_(std::move(ui_nets)) {}

  // The nonce, made first from 16 random bytes as 32 lower-case hex digits;
  // "" when the random source fails.
  std::string ensureNonce();
  // Holds the pairing until the final submit (with a nonce issued only), and
  // the till's own registration for 35 minutes meanwhile.
  void hold(enroll::FirstTillPairing p, std::string till_name);
  // The held pairing, dropped when older than 30 minutes.
  std::optional<heldCloudPairing> current();
  // Forgets the held pairing; the registration is no longer held.
  void drop();
  // Clears the nonce and the held pairing: the next page starts afresh.
  void finish();
  // Whether the request comes from and to an allowed address (this machine or
  // the UI networks; a LAN client naming "localhost" is refused by its own
  // address), from the till's own pages, with the nonce in the header
  // "X-CV-Setup-Nonce" or the form field "setup_nonce"; otherwise answers 403.
  bool guard(http::ResponseWriter& w, http::Request& r);

 private:
  const languard::Networks ui_nets_;
  languard::ownAddrCache own_;
  std::mutex mu_;
  std::string nonce_;                     // mu_
  std::optional<heldCloudPairing> held_;  // mu_
};

}  // namespace cv::pages::settingscreens
