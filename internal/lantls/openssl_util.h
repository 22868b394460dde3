#pragma once
// Inside this package only: owning handles for OpenSSL objects and the
// OpenSSL error queue as an error value. Nothing outside internal/lantls
// includes this header (it brings the OpenSSL headers).

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <memory>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/base/time.h"

namespace cv::lantls {

// The one application protocol both ends of a LAN TLS connection speak, in
// the wire form of the ALPN extension.
inline constexpr unsigned char kALPN[] = {8, 'h', 't', 't', 'p', '/', '1', '.', '1'};

struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct X509Free {
  void operator()(X509* p) const { X509_free(p); }
};
struct SslCtxFree {
  void operator()(SSL_CTX* p) const { SSL_CTX_free(p); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;
using X509Ptr = std::unique_ptr<X509, X509Free>;
using SslCtxPtr = std::unique_ptr<SSL_CTX, SslCtxFree>;

// The oldest entry of this thread's OpenSSL error queue as an error (the queue
// is emptied); what names the step when the queue is empty.
Error OpenSSLError(std::string_view what);

// The SHA-256 of a key's SubjectPublicKeyInfo, as 64 lower-case hex digits.
Result<std::string> pinOfPublicKey(EVP_PKEY* key);

class ServerConfig;

// Key and certificate files of the TLS folder.
Result<PkeyPtr> readKey(const std::string& path);
Status writeKey(const std::string& path, EVP_PKEY* key);
Result<std::string> issue(EVP_PKEY* key, Time now);
Result<X509Ptr> ensureLeaf(const std::string& path, EVP_PKEY* key, Time now);
Result<PkeyPtr> loadOrCreateKey(const std::string& path);

// Has every thread that others count out rather than join free its OpenSSL
// state before it reports done (see base::AddThreadExitHook). Called where a
// TLS context is made, so any thread that could do TLS work is covered.
void freeThreadStateAtThreadExit();

// The server settings that serve this one certificate.
Result<std::shared_ptr<const ServerConfig>> newServerConfig(X509* leaf, EVP_PKEY* key);
// The SSL_CTX behind the settings.
SSL_CTX* sslContext(const ServerConfig& cfg);

}  // namespace cv::lantls
