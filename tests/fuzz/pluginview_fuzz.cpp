// View answers come from plug-ins of outside authors: decoding one never
// crashes, a refusal always has a message, and an accepted document is one the
// drawing can rely on (counts within their limits, every qr with its image,
// every table row as wide as its columns). The same bytes are also read as a
// posted conversation history and as form values.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "internal/pluginview/document.h"
#include "internal/pluginview/view.h"

namespace pv = cv::pluginview;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  pv::Context ctx;
  ctx.plugin_id = "acme";
  ctx.own_keys = {"acme.title"};
  ctx.own_routes = {"/acme/report"};
  ctx.uploads = size % 2 == 0;
  auto d = pv::DecodeActionAnswer(bytes, ctx);
  if (!d) {
    if (d.error().message().empty()) __builtin_trap();
  } else if (d->document) {
    if (d->document->components.size() > pv::kMaxComponents) __builtin_trap();
    for (const auto& c : d->document->components) {
      if (c.type == "qr" && c.png.empty()) __builtin_trap();
      for (const auto& row : c.rows) {
        if (row.size() != c.columns.size()) __builtin_trap();
      }
    }
    auto view = pv::Prepare(*d->document, size % 3 ? "en" : "ar");
    view.LinkPaging("/acme/report", {{"q", {std::string(bytes.substr(0, 16))}}});
    view.Refill("save", {{"a", {"1"}}});
  } else if (d->redirect.empty() == d->job_event.empty()) {
    __builtin_trap();
  }
  auto turns = pv::DecodeHistory(bytes);
  if (turns.size() > pv::kMaxHistoryTurns) __builtin_trap();
  std::string again = pv::EncodeHistory(turns);
  auto bounded = pv::BoundHistory(turns);
  if (again.size() > pv::kMaxHistoryBytes) __builtin_trap();
  if (!bounded.empty() && pv::DecodeHistory(again) != bounded) __builtin_trap();
  pv::FormValues form{{"_action", {"save"}}, {"_kind.a", {"money"}}, {"a", {std::string(bytes.substr(0, 64))}},
                      {"_kind.b", {"number"}}, {"b", {std::string(bytes.substr(0, 64))}}};
  auto post = pv::DecodePost(form, static_cast<int>(size % 4), "EUR");
  if (!post) __builtin_trap();
  return 0;
}
