/*
 * Turns a certificate and its private key into an OpenSSL server context that speaks TLS 1.3 or
 * newer, asks for no client certificate and agrees only to the protocols in kALPN. The context is
 * fully set up before it is wrapped in a shared, const ServerConfig, and sslContext lends it out
 * from there.
 */
#include <cstring>

#include "internal/lantls/cert.h"
#include "internal/lantls/openssl_util.h"

namespace cv::lantls {

struct ServerConfig::Impl {
  SslCtxPtr ctx;
};

ServerConfig::ServerConfig(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
ServerConfig::~ServerConfig() = default;

namespace {

// Only HTTP/1.1 is ever offered. A client that asks for protocols and not
// this one is refused rather than left to guess what it talks to.
int selectALPN(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in, unsigned int inlen,
               void*) {
  unsigned char* chosen = nullptr;
  // Without a common protocol OpenSSL still fills chosen with a fallback, so it is passed on only
  // after the result was checked. Clients that send no ALPN never reach this callback.
  if (SSL_select_next_proto(&chosen, outlen, kALPN, sizeof kALPN, in, inlen) != OPENSSL_NPN_NEGOTIATED) {
    return SSL_TLSEXT_ERR_ALERT_FATAL;
  }
  *out = chosen;
  return SSL_TLSEXT_ERR_OK;
}

}  // namespace

Result<std::shared_ptr<const ServerConfig>> newServerConfig(X509* leaf, EVP_PKEY* key) {
  freeThreadStateAtThreadExit();
  SslCtxPtr ctx(SSL_CTX_new(TLS_server_method()));
  if (!ctx) return Fail(OpenSSLError("lantls: tls settings"));
  bool ok = SSL_CTX_set_min_proto_version(ctx.get(), TLS1_3_VERSION) && SSL_CTX_use_certificate(ctx.get(), leaf) &&
            SSL_CTX_use_PrivateKey(ctx.get(), key) && SSL_CTX_check_private_key(ctx.get());
  if (!ok) return Fail(OpenSSLError("lantls: tls settings"));
  SSL_CTX_set_options(ctx.get(), SSL_OP_IGNORE_UNEXPECTED_EOF | SSL_OP_NO_RENEGOTIATION);
  // A write may stop after part of the data, and its retry may come from a buffer at another
  // address.
  SSL_CTX_set_mode(ctx.get(), SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER |
                                  SSL_MODE_RELEASE_BUFFERS);
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_NONE, nullptr);
  SSL_CTX_set_alpn_select_cb(ctx.get(), selectALPN, nullptr);
  auto impl = std::make_unique<ServerConfig::Impl>();
  impl->ctx = std::move(ctx);
  return std::make_shared<const ServerConfig>(std::move(impl));
}

// The pointer is borrowed from cfg, which keeps ownership.
SSL_CTX* sslContext(const ServerConfig& cfg) { return cfg.impl().ctx.get(); }

}  // namespace cv::lantls
