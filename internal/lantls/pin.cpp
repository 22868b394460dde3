/*
 * Turns a certificate or key into its pin: PinOf parses the DER, borrows the certificate's public
 * key and passes it to pinOfPublicKey, which hashes the key's own encoding, so a certificate
 * re-issued for the same key keeps its pin.
 */
#include "internal/lantls/pin.h"

#include <openssl/crypto.h>
#include <openssl/sha.h>

#include "internal/base/hex.h"
#include "internal/base/thread_exit.h"
#include "internal/lantls/openssl_util.h"

namespace cv::lantls {

// Takes the oldest queued error and empties the rest, so leftovers are not reported by a later
// call on this thread.
Error OpenSSLError(std::string_view what) {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return Error(std::string(what));
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return Errorf("{}: {}", what, buf);
}

// The static's initialiser runs once per process, so repeated calls add a single hook.
void freeThreadStateAtThreadExit() {
  [[maybe_unused]] static const bool added = [] {
    base::AddThreadExitHook([] { OPENSSL_thread_stop(); });
    return true;
  }();
}

Result<std::string> pinOfPublicKey(EVP_PKEY* key) {
  unsigned char* der = nullptr;
  int len = i2d_PUBKEY(key, &der);
  if (len <= 0) return Fail(Errorw(fmt::format("lantls: marshal public key: {}", OpenSSLError("i2d_PUBKEY")), {}));
  std::string out = SHA256Hex(std::span<const unsigned char>(der, static_cast<size_t>(len)));
  OPENSSL_free(der);
  return out;
}

Result<std::string> PinOf(std::string_view cert_der) {
  const auto* p = reinterpret_cast<const unsigned char*>(cert_der.data());
  X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(cert_der.size())));
  if (!cert) return Fail(OpenSSLError("lantls: parse certificate"));
  return pinOfPublicKey(X509_get0_pubkey(cert.get()));
}

}  // namespace cv::lantls
