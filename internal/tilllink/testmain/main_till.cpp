// A main till for the link's tests, in a process of its own: its LAN identity
// in the given data folder, the real one-port listener on 127.0.0.1 and the
// hub on "/api/sync/link" for the bearer "good" (till "till-1"). Prints
// "port <port> pin <pin>" once it listens; SIGTERM closes the hub and exits 0.
#include <signal.h>

#include <cstdio>
#include <string>
#include <thread>

#include "internal/lantls/cert.h"
#include "internal/lantls/sniff_listener.h"
#include "internal/tilllink/hub.h"
#include "platform/http/http.h"
#include "tests/support/eventually.h"

using namespace cv;
using namespace std::chrono_literals;

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: main_till DATA_DIR PORT\n");
    return 2;
  }
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);  // every thread started from here inherits it

  auto cert = lantls::LoadOrCreate(std::string(argv[1]) + "/tls");
  if (!cert) {
    std::fprintf(stderr, "%s\n", cert.error().message().c_str());
    return 1;
  }
  // The tests decide when a link ends; a quiet spell a busy machine causes does not.
  tilllink::Hub hub({.config = {.PingInterval = 200ms, .PeerTimeout = testsupport::kHangLimit}});
  http::Server server([&](http::ResponseWriter& w, http::Request& r) {
    if (r.path() != "/api/sync/link") return http::PlainError(w, "not found", 404);
    if (r.header().Get("Authorization") != "Bearer good") return http::PlainError(w, "unauthorized", 401);
    hub.Serve(w, r, "till-1");
  });
  auto l = http::Listener::Listen("127.0.0.1:" + std::string(argv[2]));
  if (!l) {
    std::fprintf(stderr, "%s\n", l.error().message().c_str());
    return 1;
  }
  int port = l->port();
  auto listener = lantls::Listen(std::move(*l), **cert);
  std::thread accepting([&] {
    while (auto t = listener->Accept()) server.ServeConn(std::move(*t));
  });
  std::printf("port %d pin %s\n", port, (*cert)->Pin().c_str());
  std::fflush(stdout);
  int sig = 0;
  sigwait(&set, &sig);
  hub.Close();
  listener->Close().Ignore("the test's main till ends right after");
  accepting.join();
  server.Shutdown(std::chrono::steady_clock::now() + 5s).Ignore("the test's main till ends right after");
  return 0;
}
