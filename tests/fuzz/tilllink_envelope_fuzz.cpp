// Frames another till sends on the till link: the envelope and the payload
// records it carries. What decodes must encode to a frame that decodes the same,
// and the one-pass decode must give what the tree's decode gives.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "internal/tilllink/envelope.h"
#include "internal/tilllink/quickjson.h"

using namespace cv::tilllink;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  Decoded d = Decode(bytes);
  Decoded tree = decodeTree(bytes);
  if (d.err.has_value() != tree.err.has_value() || d.env.id != tree.env.id || d.env.type != tree.env.type ||
      d.env.reply_to != tree.env.reply_to || d.env.payload != tree.env.payload || d.env.v != tree.env.v) {
    __builtin_trap();
  }
  if (quickAccept(bytes) && !nlohmann::json::accept(bytes)) __builtin_trap();
  if (d.err) return 0;
  auto again = Encode(d.env);
  if (!again) __builtin_trap();
  Decoded back = Decode(*again);
  if (back.err || back.env.id != d.env.id || back.env.type != d.env.type || back.env.reply_to != d.env.reply_to) {
    __builtin_trap();
  }
  std::string payload = d.env.payload.value_or("");
  if (auto h = DecodeHello(payload)) {
    h->clipStrings();
    auto h2 = DecodeHello(EncodeHello(*h));
    if (!h2 || !(*h2 == *h)) __builtin_trap();
  }
  if (auto r = decodeReport(payload)) {
    auto r2 = decodeReport(EncodeReport(*r));
    if (!r2 || !r2->SameFields(*r)) __builtin_trap();
  }
  // Only a crash or a sanitizer report counts, not the answer.
  (void)DecodeSyncMask(payload);
  (void)DecodeFleet(payload);
  (void)DecodeError(d.env.payload);
  (void)DecodeByeReason(d.env.payload);
  return 0;
}
