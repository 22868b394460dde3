// Serves the 2-byte answer "ok" on the address given ("127.0.0.1:18080" unless
// told), with the till's server bounds, until interrupted. Used by run.sh.
#include <signal.h>

#include <cstdio>
#include <string>
#include <thread>

#include "internal/server/http_server.h"
#include "platform/http/http.h"

int main(int argc, char** argv) {
  using namespace cv;
  std::string addr = argc > 1 ? argv[1] : "127.0.0.1:18080";
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);

  auto srv = server::New([](http::ResponseWriter& w, http::Request&) {
    w.header().Set("Content-Type", "text/plain");
    w.Write("ok").Ignore("only the time it takes is measured");
  });
  auto l = http::Listener::Listen(addr);
  if (!l) {
    std::fprintf(stderr, "listen: %s\n", l.error().message().c_str());
    return 1;
  }
  std::printf("listening on %s\n", l->addr().c_str());
  std::fflush(stdout);
  std::thread stopper([&] {
    int sig = 0;
    sigwait(&set, &sig);
    srv->Shutdown(std::chrono::steady_clock::now() + std::chrono::seconds(2))
        .Ignore("only the time it takes is measured");
  });
  auto st = srv->Serve(std::move(*l));
  stopper.join();
  return st ? 0 : 1;
}
