/*
 * Carries a connection's bytes over TLS through a custom OpenSSL BIO on one socket. The two
 * factory functions attach that BIO to an SSL object and wrap both in a transport; reads and
 * writes then go through OpenSSL into the BIO's recv and send calls. A call that cannot go on
 * reports which socket readiness it wants, so that it can be repeated then, and the handshake
 * advances the same way. The transport owns the socket and the SSL object until it is destroyed.
 */
#include "internal/lantls/tls_transport.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

#include "internal/lantls/cert.h"
#include "internal/lantls/openssl_util.h"

namespace cv::lantls {

namespace {

// A socket BIO that never raises SIGPIPE: the server shuts sockets down under
// a connection's feet (idle close, shutdown), and OpenSSL's own socket BIO
// would then end the process on its next write.
int bioWrite(BIO* b, const char* in, int len) {
  int fd = static_cast<int>(reinterpret_cast<intptr_t>(BIO_get_data(b)));
  BIO_clear_retry_flags(b);
  for (;;) {
    ssize_t n = ::send(fd, in, static_cast<size_t>(len), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n >= 0) return static_cast<int>(n);
    if (errno == EINTR) continue;
    // This flag is what makes SSL_get_error answer WANT_WRITE; without it a full socket buffer
    // would count as a broken connection.
    if (errno == EAGAIN || errno == EWOULDBLOCK) BIO_set_retry_write(b);
    return -1;
  }
}

int bioRead(BIO* b, char* out, int len) {
  int fd = static_cast<int>(reinterpret_cast<intptr_t>(BIO_get_data(b)));
  BIO_clear_retry_flags(b);
  for (;;) {
    ssize_t n = ::recv(fd, out, static_cast<size_t>(len), MSG_DONTWAIT);
    if (n >= 0) return static_cast<int>(n);
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) BIO_set_retry_read(b);
    return -1;
  }
}

// Nothing is held back here, but OpenSSL flushes after its handshake messages and takes 0 for a
// failure.
long bioCtrl(BIO*, int cmd, long, void*) { return cmd == BIO_CTRL_FLUSH ? 1 : 0; }

int bioCreate(BIO* b) {
  BIO_set_init(b, 1);
  return 1;
}

BIO_METHOD* socketMethod() {
  static BIO_METHOD* m = [] {
    BIO_METHOD* meth = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "cv socket");
    BIO_meth_set_write(meth, bioWrite);
    BIO_meth_set_read(meth, bioRead);
    BIO_meth_set_ctrl(meth, bioCtrl);
    BIO_meth_set_create(meth, bioCreate);
    return meth;
  }();
  return m;
}

class TLSTransport final : public http::Transport {
 public:
  TLSTransport(int fd, SSL* ssl) : fd_(fd), ssl_(ssl) {}
  // The order matters: the shutdown notice still goes out through the descriptor, and SSL_free
  // drops the BIO without closing it, so the close comes last.
  ~TLSTransport() override {
    // A close_notify when the peer can still take it; never waits.
    if (SSL_is_init_finished(ssl_)) {
      ERR_clear_error();
      (void)SSL_shutdown(ssl_);  // best effort: a peer gone already needs no notice
    }
    SSL_free(ssl_);
    ERR_clear_error();
    ::close(fd_);
  }
  int fd() const override { return fd_; }

  Io ReadSome(char* buf, size_t len) override {
    // SSL_get_error also looks at this thread's error queue, where an entry left by another
    // connection would turn a plain wait into EPROTO.
    ERR_clear_error();
    size_t n = 0;
    int rc = SSL_read_ex(ssl_, buf, len, &n);
    if (rc == 1) return {.n = n};
    return failed(SSL_get_error(ssl_, rc), true);
  }

  Io WriteSome(const char* buf, size_t len) override {
    if (len == 0) return {};
    ERR_clear_error();
    size_t n = 0;
    int rc = SSL_write_ex(ssl_, buf, len, &n);
    if (rc == 1) return {.n = n};
    return failed(SSL_get_error(ssl_, rc), false);
  }

  // Counts decrypted bytes the socket no longer shows: after a 4096-byte read from a 10000-byte
  // record, 5904 wait here and polling the descriptor would not report them.
  bool Buffered() const override { return SSL_pending(ssl_) > 0; }
  bool tls() const override { return true; }

 private:
  Io failed(int code, bool reading) {
    // Saved first, since the clean-up that follows may overwrite errno.
    int err = errno;
    ERR_clear_error();
    switch (code) {
      // The direction follows TLS, not the caller: a read during the handshake may have to wait
      // for writability.
      case SSL_ERROR_WANT_READ:
        return {.want = Want::kRead};
      case SSL_ERROR_WANT_WRITE:
        return {.want = Want::kWrite};
      case SSL_ERROR_ZERO_RETURN:
        if (reading) return {.eof = true};
        return {.err = EPIPE};
      case SSL_ERROR_SYSCALL:
        if (err == 0) return reading ? Io{.eof = true} : Io{.err = EPIPE};
        return {.err = err};
      default:
        // A failed handshake (an old protocol version, a refused protocol)
        // or a damaged record: OpenSSL has sent its alert; the connection ends.
        return {.err = EPROTO};
    }
  }

  int fd_;
  SSL* ssl_;
};

}  // namespace

std::unique_ptr<http::Transport> newTLSTransport(int fd, const ServerConfig& cfg) {
  SSL* ssl = SSL_new(sslContext(cfg));
  BIO* bio = ssl ? BIO_new(socketMethod()) : nullptr;
  if (!bio) {
    SSL_free(ssl);
    ERR_clear_error();
    ::close(fd);
    return nullptr;
  }
  BIO_set_data(bio, reinterpret_cast<void*>(static_cast<intptr_t>(fd)));
  // One BIO serves both directions, and the SSL object takes over its single reference.
  SSL_set_bio(ssl, bio, bio);
  SSL_set_accept_state(ssl);
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return std::make_unique<TLSTransport>(fd, ssl);
}

// Owns both arguments from the call on: a failure frees the SSL object and closes the socket.
std::unique_ptr<http::Transport> newTLSClientTransport(int fd, SSL* ssl) {
  BIO* bio = BIO_new(socketMethod());
  if (!bio) {
    SSL_free(ssl);
    ERR_clear_error();
    ::close(fd);
    return nullptr;
  }
  BIO_set_data(bio, reinterpret_cast<void*>(static_cast<intptr_t>(fd)));
  SSL_set_bio(ssl, bio, bio);
  SSL_set_connect_state(ssl);
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return std::make_unique<TLSTransport>(fd, ssl);
}

}  // namespace cv::lantls
