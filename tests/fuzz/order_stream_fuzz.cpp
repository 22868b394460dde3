// The main till's stream of order-status changes as a till that follows it
// reads the server-sent events its transport hands on: comment lines, event
// names, data lines joined, a line limit, a change's JSON. The first byte
// picks the size of the pieces the stream arrives in (1 to 255 bytes, or all
// at once); whatever the pieces, the changes handed on and the failure must
// be those of the whole stream fed at once.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/pages/orderstatus/stream_bridge.h"

using namespace cv;

namespace {

struct Read {
  std::vector<std::string> changes;
  bool failed = false;
};

Read readAll(std::string_view stream, size_t piece) {
  Read out;
  pages::orderstatus::orderStatusFrames frames(
      [&](std::string_view receipt, std::string_view status, std::string_view actor, std::string_view at) {
        std::string c;
        for (std::string_view part : {receipt, status, actor, at}) {
          c += std::to_string(part.size()) + ":";
          c += part;
        }
        out.changes.push_back(std::move(c));
      });
  for (size_t at = 0; at < stream.size(); at += piece) {
    if (!frames.Feed(stream.substr(at, piece))) {
      out.failed = true;
      return out;
    }
  }
  frames.Finish();
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const size_t piece = data[0] == 0 ? SIZE_MAX : data[0];
  std::string_view stream(reinterpret_cast<const char*>(data) + 1, size - 1);
  Read whole = readAll(stream, SIZE_MAX);
  Read pieces = readAll(stream, piece);
  if (whole.failed != pieces.failed || whole.changes != pieces.changes) __builtin_trap();
  return 0;
}
