/*
 * Connections are served over TLS with a certificate chain generated afresh in each constructor
 * call. The constructor writes the CA file and fills the TLS context before it starts the
 * accepting thread, so a caller can load the CA as soon as construction returns. The accepting
 * thread gives each connection its own thread, which shakes hands, reads one request head, records
 * it, calls the handler and writes the reply. One mutex guards the stop flag, the thread list and
 * the recorded requests; the same flag ends the accept loop and cuts stalls short.
 */
#pragma once
// A small HTTPS/1.1 server on 127.0.0.1 for tests of outbound callers that
// insist on TLS: a certificate authority made for the test (its PEM file is
// what the caller trusts), a server certificate for the names the test
// routes to loopback, and one answer per connection from the handler, which
// may stall until the server stops. Stops and joins its threads when
// destroyed.

#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tests/support/loopback_socket.h"

namespace cv::testsupport {

// Handlers run on connection threads without the mutex held, so simultaneous connections can call
// the handler concurrently, and state it shares needs its own locking.
class LoopbackHTTPS {
 public:
  struct Request {
    std::string method;
    std::string target;  // path and query as sent
    std::string host;    // the Host header, port included
    std::string user_agent;
  };
  struct Reply {
    int status = 200;
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
    std::chrono::milliseconds stall{0};  // waits this long (or until the server stops) before answering
  };
  using Handler = std::function<Reply(const Request&)>;

  // The certificate names every DNS name given (and 127.0.0.1); the CA's PEM
  // is written to ca_file.
  LoopbackHTTPS(const std::vector<std::string>& names, const std::string& ca_file, Handler handler)
      : handler_(std::move(handler)) {
    makeCertificates(names, ca_file);
    accepting_ = std::thread([this] { acceptLoop(); });
  }
  ~LoopbackHTTPS() {
    {
      // The flag changes under the mutex so that a stalling thread cannot miss the wake-up between
      // testing it and going to sleep.
      std::lock_guard lock(mu_);
      stopping_ = true;
    }
    wake_.notify_all();
    // The accepting thread is joined first because it appends to conns_; after that the list can
    // be walked without the lock. The context goes last, since connection threads use it.
    accepting_.join();
    for (auto& t : conns_) t.join();
    SSL_CTX_free(ctx_);
  }
  LoopbackHTTPS(const LoopbackHTTPS&) = delete;
  LoopbackHTTPS& operator=(const LoopbackHTTPS&) = delete;

  int port() const { return listener_.port(); }
  // What the server was asked, in order.
  std::vector<Request> requests() const {
    // Returns a copy made under the lock, so the caller can walk it while other connections add
    // theirs.
    std::lock_guard lock(mu_);
    return seen_;
  }

 private:
  void makeCertificates(const std::vector<std::string>& names, const std::string& ca_file) {
    auto key = [] {
      EVP_PKEY* k = EVP_EC_gen("P-256");
      if (!k) throw std::runtime_error("loopback https: key");
      return k;
    };
    auto name = [](X509* cert, const char* cn) {
      X509_NAME* n = X509_get_subject_name(cert);
      X509_NAME_add_entry_by_txt(n, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
    };
    // The issuer goes into the context because the authority key identifier is taken from the
    // issuer's certificate. X509_add_ext stores a copy, so the extension is freed here.
    auto ext = [](X509* cert, X509* issuer, int nid, const std::string& value) {
      X509V3_CTX v3;
      X509V3_set_ctx(&v3, issuer, cert, nullptr, nullptr, 0);
      X509_EXTENSION* e = X509V3_EXT_conf_nid(nullptr, &v3, nid, value.c_str());
      if (!e) throw std::runtime_error("loopback https: extension");
      X509_add_ext(cert, e, -1);
      X509_EXTENSION_free(e);
    };
    auto cert = [](EVP_PKEY* pub, long serial) {
      X509* c = X509_new();
      // Version numbers count from zero: 2 means X.509 v3, which extensions require.
      X509_set_version(c, 2);
      ASN1_INTEGER_set(X509_get_serialNumber(c), serial);
      // Valid from an hour ago until a day ahead, which tolerates a slightly slow clock.
      X509_gmtime_adj(X509_getm_notBefore(c), -3600);
      X509_gmtime_adj(X509_getm_notAfter(c), 86400);
      X509_set_pubkey(c, pub);
      return c;
    };

    EVP_PKEY* ca_key = key();
    X509* ca = cert(ca_key, 1);
    name(ca, "Loopback test CA");
    X509_set_issuer_name(ca, X509_get_subject_name(ca));
    ext(ca, ca, NID_basic_constraints, "critical,CA:TRUE");
    ext(ca, ca, NID_key_usage, "critical,keyCertSign,cRLSign");
    // Must be set before the leaf is built: the leaf's authority key identifier copies it. The
    // hash is of the public key that cert() has already set.
    ext(ca, ca, NID_subject_key_identifier, "hash");
    X509_sign(ca, ca_key, EVP_sha256());

    EVP_PKEY* leaf_key = key();
    X509* leaf = cert(leaf_key, 2);
    name(leaf, "loopback");
    X509_set_issuer_name(leaf, X509_get_subject_name(ca));
    std::string san = "IP:127.0.0.1";
    for (const auto& n : names) san += ",DNS:" + n;
    ext(leaf, ca, NID_subject_alt_name, san);
    ext(leaf, ca, NID_basic_constraints, "critical,CA:FALSE");
    ext(leaf, ca, NID_ext_key_usage, "serverAuth");
    ext(leaf, ca, NID_authority_key_identifier, "keyid:always");
    // Signed with the CA's key, and only after the last extension, because the signature covers
    // them all.
    X509_sign(leaf, ca_key, EVP_sha256());

    FILE* f = std::fopen(ca_file.c_str(), "w");
    if (!f || !PEM_write_X509(f, ca)) throw std::runtime_error("loopback https: ca file");
    std::fclose(f);

    ctx_ = SSL_CTX_new(TLS_server_method());
    if (!ctx_ || SSL_CTX_use_certificate(ctx_, leaf) != 1 || SSL_CTX_use_PrivateKey(ctx_, leaf_key) != 1) {
      throw std::runtime_error("loopback https: context");
    }
    // The context holds its own references to the leaf and its key, so these can be released.
    X509_free(leaf);
    X509_free(ca);
    EVP_PKEY_free(leaf_key);
    EVP_PKEY_free(ca_key);
  }

  bool stopping() const {
    std::lock_guard lock(mu_);
    return stopping_;
  }

  void acceptLoop() {
    while (!stopping()) {
      // The 50 ms limit brings the loop back to the stop flag even when nobody connects.
      pollfd p{listener_.fd(), POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      int c = ::accept4(listener_.fd(), nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      std::lock_guard lock(mu_);
      conns_.emplace_back([this, c] { serve(c); });
    }
  }

  void serve(int fd) {
    // Bounds each blocking socket read or write to 5 seconds, so a silent client cannot hold up
    // the destructor's join forever.
    timeval tv{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    SSL* ssl = SSL_new(ctx_);
    SSL_set_fd(ssl, fd);
    if (SSL_accept(ssl) == 1) {
      std::string head;
      char buf[4096];
      while (head.find("\r\n\r\n") == std::string::npos && head.size() < 65536) {
        int n = SSL_read(ssl, buf, sizeof buf);
        if (n <= 0) break;
        head.append(buf, static_cast<size_t>(n));
      }
      if (head.find("\r\n\r\n") != std::string::npos) answer(ssl, parse(head));
      SSL_shutdown(ssl);
    }
    SSL_free(ssl);
    ::close(fd);
  }

  static Request parse(const std::string& head) {
    Request req;
    // For "GET /a?b=1 HTTP/1.1" the spaces are at 3 and 10, so the target is the 6 characters from
    // 4.
    size_t sp1 = head.find(' '), sp2 = head.find(' ', sp1 + 1);
    req.method = head.substr(0, sp1);
    req.target = head.substr(sp1 + 1, sp2 - sp1 - 1);
    auto header = [&](std::string_view want) {
      size_t pos = 0;
      while ((pos = head.find("\r\n", pos)) != std::string::npos) {
        pos += 2;
        size_t colon = head.find(':', pos), end = head.find("\r\n", pos);
        // At the blank line ending the head, the next CRLF comes before any colon, which stops the
        // search there; an absent header yields an empty string.
        if (colon == std::string::npos || end == std::string::npos || colon > end) break;
        std::string n = head.substr(pos, colon - pos);
        if (strcasecmp(n.c_str(), std::string(want).c_str()) == 0) {
          size_t v = head.find_first_not_of(' ', colon + 1);
          return head.substr(v, end - v);
        }
      }
      return std::string();
    };
    req.host = header("Host");
    req.user_agent = header("User-Agent");
    return req;
  }

  void answer(SSL* ssl, const Request& req) {
    {
      std::lock_guard lock(mu_);
      // Recorded before the handler runs, so a request that is stalled or never answered still
      // shows in requests().
      seen_.push_back(req);
    }
    Reply reply = handler_ ? handler_(req) : Reply{404, "", {}, {}};
    if (reply.stall.count() > 0) {
      std::unique_lock lock(mu_);
      // True means the server is stopping, and the connection ends unanswered; false means the
      // stall ran its full time and the reply goes out.
      if (wake_.wait_for(lock, reply.stall, [this] { return stopping_; })) return;
    }
    std::string out = "HTTP/1.1 " + std::to_string(reply.status) + " X\r\nConnection: close\r\nContent-Length: " +
                      std::to_string(reply.body.size()) + "\r\n";
    for (const auto& [k, v] : reply.headers) out += k + ": " + v + "\r\n";
    out += "\r\n";
    out += reply.body;
    for (size_t off = 0; off < out.size();) {
      // Offers at most 65536 bytes a call: 150000 bytes go as 65536, 65536 and 18928.
      int n = SSL_write(ssl, out.data() + off, static_cast<int>(std::min<size_t>(out.size() - off, 1 << 16)));
      if (n <= 0) return;  // the client went away, as one that stops reading does
      off += static_cast<size_t>(n);
    }
  }

  Handler handler_;
  SSL_CTX* ctx_ = nullptr;
  HeldPort listener_;
  std::thread accepting_;
  mutable std::mutex mu_;
  std::condition_variable wake_;
  bool stopping_ = false;
  std::vector<std::thread> conns_;
  std::vector<Request> seen_;
};

}  // namespace cv::testsupport
