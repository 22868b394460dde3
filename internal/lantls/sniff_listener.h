#pragma once
// One port for TLS and plain HTTP: a listener over the server's TCP listener
// that looks at the first byte of each new connection and hands it on as a
// TLS server connection (0x16, a TLS handshake record) or as the plain
// connection with that byte still unread (any other byte, or silence for the
// first-byte wait). One background thread accepts and watches every waiting
// connection, so a silent client never holds up the others. Thread-safe.

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "internal/base/error.h"
#include "platform/http/server.h"

namespace cv::lantls {

class Cert;
class ServerConfig;

// "use of closed network connection": Accept after Close.
extern const Error ErrListenerClosed;
// Whether an Accept error is one the listener recovers from by itself
// (out of descriptors or memory); it goes on accepting.
bool IsTemporary(const Error& err);

class SniffListener {
 public:
  // Starts accepting at once.
  SniffListener(http::Listener inner, std::shared_ptr<const ServerConfig> cfg, std::chrono::nanoseconds first_byte);
  ~SniffListener();  // closes
  SniffListener(const SniffListener&) = delete;
  SniffListener& operator=(const SniffListener&) = delete;

  // The next classified connection, in the order their first byte was
  // decided; an accept error; or ErrListenerClosed once closed.
  Result<std::unique_ptr<http::Transport>> Accept();
  // Hands every classified connection to take, in the same order, on the
  // listener's own thread as soon as its first byte is decided (those
  // decided before the call first), until an accept error, which it
  // answers, or Close (ErrListenerClosed). A new connection then waits for
  // no other thread to wake; take must be quick and must not call back into
  // the listener.
  Status Serve(const std::function<void(std::unique_ptr<http::Transport>)>& take);
  // Stops accepting, closes the connections still waiting and wakes Accept.
  // The second call answers ErrListenerClosed.
  Status Close();
  // The inner listener's address.
  const std::string& addr() const { return addr_; }

  struct State;

 private:
  std::shared_ptr<State> s_;
  std::string addr_;
};

// The server's listener: the identity's TLS settings and a first-byte wait of 10 s.
std::unique_ptr<SniffListener> Listen(http::Listener inner, const Cert& cert);

}  // namespace cv::lantls
