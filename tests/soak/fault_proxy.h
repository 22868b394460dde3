#pragma once
// A TCP forwarder the soak test puts on the link between two tills, on
// 127.0.0.1. It forwards bytes and knows nothing of TLS, so the tills' pins
// still verify end to end; what it does to each new connection follows its
// mode, and a change of mode ends the connections it holds.

#include <atomic>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace cv::soak {

enum class Fault {
  kPass,       // forward both ways
  kRefuse,     // reset at once
  kBlackHole,  // accept, read, never answer
  kDelay,      // forward, each chunk held arg milliseconds
  kDropReply,  // forward the request, discard the answer, close: applied, answer lost
  kCut,        // forward arg bytes, then reset both sides
};

const char* FaultName(Fault f);

class FaultProxy {
 public:
  // Listens on ip (an ephemeral port), in network namespace netns when one is named.
  explicit FaultProxy(int target_port, const std::string& netns = "", const std::string& ip = "127.0.0.1");
  ~FaultProxy();
  FaultProxy(const FaultProxy&) = delete;
  FaultProxy& operator=(const FaultProxy&) = delete;

  int port() const { return port_; }
  // Returns once the connections of the old mode have ended.
  void Set(Fault f, int arg = 0);
  Fault mode() const { return mode_.load(); }
  int connections() const { return accepted_.load(); }

 private:
  void Accept();
  void Serve(int client, Fault f, int arg, unsigned generation);

  int target_port_, listen_fd_ = -1, port_ = 0;
  std::atomic<Fault> mode_{Fault::kPass};
  std::atomic<int> arg_{0}, accepted_{0};
  std::atomic<unsigned> generation_{0};
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  struct Conn {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::list<Conn> conns_;  // ended ones are joined as new ones come
  std::thread acceptor_;
};

}  // namespace cv::soak
