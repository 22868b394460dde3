#pragma once
// The raw TCP connections of plug-ins. Unlike every other handle a
// connection outlives the call that opened it, so that the fresh instance of
// the next event can use it again: they live here, per plug-in, at most 4
// each, until the plug-in closes them or stops being a loaded plug-in.
// Thread-safe; one per process.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace cv::netaccess {
class Socket;
}

namespace cv::wasmrt {

class TCPConnRegistry {
 public:
  static constexpr int kMaxPerPlugin = 4;

  struct Conn {
    std::shared_ptr<netaccess::Socket> sock;
    std::string addr;  // the "host:port" it was authorised for
    bool nonPublic = false;
  };

  // The new handle, or nullopt when the plug-in already holds 4 (the
  // connection is then left to the caller).
  std::optional<int32_t> Open(std::string_view plugin, Conn c);
  std::optional<Conn> Get(std::string_view plugin, int32_t handle) const;
  // An unknown handle is ignored.
  void Close(std::string_view plugin, int32_t handle);
  // Every connection of the plug-in; its numbering starts again at 0.
  void CloseAll(std::string_view plugin);

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::map<int32_t, Conn>, std::less<>> open_;
  std::map<std::string, int32_t, std::less<>> next_;
};

TCPConnRegistry& TCPConns();

}  // namespace cv::wasmrt
