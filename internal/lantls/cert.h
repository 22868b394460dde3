#pragma once
// The till's LAN TLS identity: an ECDSA P-256 key and a self-issued
// certificate for it in the folder "tls" of the data folder, served beside
// plain HTTP on the till's one port. Other tills trust it by its pin (the
// SHA-256 of the public key), never by a certificate authority or a name.
//
// The served key never changes while the process runs; a rotation announces
// a next key (its pin goes to the linked tills) and the switch to it happens
// at a later start. A Cert is safe to share between threads; the served
// identity is published through one atomic reference.

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/error.h"

namespace cv::http {
class Request;
}

namespace cv::lantls {

// The TLS server settings of an identity: exactly its certificate, TLS 1.3 at
// the least, the application protocol "http/1.1" only, no client certificate.
class ServerConfig {
 public:
  struct Impl;
  explicit ServerConfig(std::unique_ptr<Impl> impl);
  ~ServerConfig();
  ServerConfig(const ServerConfig&) = delete;
  ServerConfig& operator=(const ServerConfig&) = delete;
  Impl& impl() const { return *impl_; }

 private:
  std::unique_ptr<Impl> impl_;
};

class Cert {
 public:
  struct Impl;
  explicit Cert(std::unique_ptr<Impl> impl);
  ~Cert();
  Cert(const Cert&) = delete;
  Cert& operator=(const Cert&) = delete;

  // 64 lower-case hex digits; the same for every certificate of this key.
  const std::string& Pin() const;
  // The serving certificate, DER.
  const std::string& LeafDER() const;
  // The TLS folder.
  const std::string& dir() const;
  std::shared_ptr<const ServerConfig> TLSConfig() const;

  // The pin of the announced next key; empty when no rotation is pending.
  std::string NextPin() const;
  // Starts a rotation now (the served key stays); with one pending, its pin
  // and started false.
  Result<std::pair<std::string, bool>> RotateNow() const;
  // Whether that linked till still has to confirm holding the next key.
  bool NeedsConfirm(std::string_view till_id, std::string_view pin) const;
  // Records that the till holds the next key; once every linked till did,
  // the next start switches to it.
  Status ConfirmNext(std::string_view till_id, std::string_view pin, const std::vector<std::string>& linked) const;

 private:
  std::unique_ptr<Impl> impl_;
};

// "lantls: this till serves no LAN TLS"
extern const Error ErrNoLANTLS;

// Loads the identity from the folder (0700, made when missing), creating the
// key ("key.pem") and certificate ("cert.pem", both 0600) when they are not
// there. A certificate is re-issued for the same key within 30 days of its
// expiry and whenever it does not belong to the key; a damaged or foreign key
// file fails the load and is left as it is. The key rotation's start-time pass
// ("rotation.json") runs inside: it may announce a next key, switch to it, or
// remove the previous one.
Result<std::shared_ptr<const Cert>> LoadOrCreate(std::string_view dir);

// Publishes the identity the server serves (none: plain HTTP only) and returns
// a function that puts the previous one back.
std::function<void()> SetServing(std::shared_ptr<const Cert> cert);
std::shared_ptr<const Cert> Serving();

// The pin of the identity a request's connection was served with; empty for a
// request that did not arrive over TLS. The served identity never changes
// while the process runs, so the request's TLS flag is enough to tell.
std::string ServedPin(const http::Request& r);

}  // namespace cv::lantls
