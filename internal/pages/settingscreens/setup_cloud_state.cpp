/*
 * Keeps the wizard's nonce and the held pairing under one mutex, and checks requests against that
 * nonce. Holding a pairing also holds the till's registration, and every path that forgets the
 * pairing releases it again. Expiry has no timer: it happens when current is called.
 */
#include "internal/pages/settingscreens/setup_cloud_state.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include "internal/auth/middleware.h"
#include "internal/base/hex.h"
#include "internal/clock/clock.h"
#include "internal/logging/logger.h"
#include "platform/http/http.h"

namespace cv::pages::settingscreens {

namespace {

constexpr auto kPairingLifetime = std::chrono::minutes(30);

// Compared in constant time: the nonce is a secret of the page.
bool sameSecret(std::string_view a, std::string_view b) {
  // An empty nonce matches nothing, so requests fail until one is issued. Equal sizes are required
  // because CRYPTO_memcmp reads a.size() bytes from both.
  return !a.empty() && a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace

std::string setupCloudState::ensureNonce() {
  std::lock_guard lock(mu_);
  if (!nonce_.empty()) return nonce_;
  unsigned char raw[16];
  // nonce_ stays empty on failure, so the next call tries again.
  if (RAND_bytes(raw, sizeof raw) != 1) return {};
  nonce_ = HexEncode(std::span<const unsigned char>(raw));
  return nonce_;
}

void setupCloudState::hold(enroll::FirstTillPairing p, std::string till_name) {
  std::lock_guard lock(mu_);
  if (nonce_.empty()) return;
  held_ = heldCloudPairing{std::move(p), std::move(till_name), clock::Now()};
  enroll::HoldRegistration();
}

std::optional<heldCloudPairing> setupCloudState::current() {
  std::lock_guard lock(mu_);
  // Strictly greater: at exactly 30 minutes the pairing is still there.
  if (held_ && clock::Now() - held_->HeldAt > kPairingLifetime) {
    held_.reset();
    enroll::ReleaseRegistration();
  }
  return held_;
}

void setupCloudState::drop() {
  std::lock_guard lock(mu_);
  if (held_) enroll::ReleaseRegistration();
  held_.reset();
}

void setupCloudState::finish() {
  std::lock_guard lock(mu_);
  nonce_.clear();
  if (held_) enroll::ReleaseRegistration();
  held_.reset();
}

bool setupCloudState::guard(http::ResponseWriter& w, http::Request& r) {
  r.ParseForm().Ignore("a body that does not parse reads as an empty form, which the checks below treat as missing");
  // The header wins; the form field counts only without it.
  std::string_view sent = r.header().Get("X-CV-Setup-Nonce");
  if (sent.empty()) sent = r.post_form().Get("setup_nonce");
  bool nonce_ok = false;
  {
    std::lock_guard lock(mu_);
    nonce_ok = sameSecret(nonce_, sent);
  }
  const bool peer_ok = languard::local(r.remote_addr(), ui_nets_, own_);
  if (peer_ok && languard::HostAllowed(r.host(), ui_nets_) && auth::SameOriginRequest(r) && nonce_ok) return true;
  logging::L().Infof("setup wizard: {} {} refused by the setup guard", r.method(), r.path());
  http::PlainError(w, "forbidden", 403);
  return false;
}

}  // namespace cv::pages::settingscreens
