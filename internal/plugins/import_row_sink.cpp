/*
 * Collects the rows a plug-in submits during one import run and lets code that holds only a
 * context find the collecting sink. A scope makes a child context and records its stop token next
 * to the sink in a process-wide list; ImportRowSinkFrom looks the token up there, and Submit then
 * checks, parses and stores the body. Two locks are in play: bindings_mu guards the list, and each
 * sink's mu_ guards its rows, byte count and refusal. The first limit passed is stored as the
 * refusal, and from then on Submit answers -5.
 */
#include "internal/plugins/import_row_sink.h"

#include <mutex>
#include <nlohmann/json.hpp>

#include <fmt/format.h>

namespace cv::plugins {

namespace {

constexpr int32_t kRefused = -2;
constexpr int32_t kBadArgument = -4;
constexpr int32_t kOverLimit = -5;

// The sink of a context is found by the context's own stop token: a scope
// makes a fresh child, so its token is shared with no other context.
struct binding {
  std::stop_token key;
  // Weak, so a binding does not keep the sink alive: whoever made the sink must hold it for the
  // whole ask, or the lookup answers null.
  std::weak_ptr<ImportRowSink> sink;
};
std::mutex bindings_mu;
// Call with bindings_mu held. The vector is never deleted, so a scope that ends during process
// exit still finds it.
std::vector<binding>& bindings() {
  static auto* b = new std::vector<binding>();
  return *b;
}

Error overLimit(std::string_view what) {
  return Error(fmt::format("import plugin submitted more rows than an import run allows{}", what));
}

}  // namespace

ImportRowSink::ImportRowSink(std::string plugin, std::set<std::string, std::less<>> entities, bool file_run,
                             ImportRowLimits limits)
    : plugin_(std::move(plugin)), entities_(std::move(entities)), file_run_(file_run), limits_(limits) {}

int32_t ImportRowSink::RefuseOversized() {
  std::lock_guard lk(mu_);
  return refuseBytes();
}

// The caller holds mu_, which is not recursive, so this must not lock it again. An earlier refusal
// is kept, so the run reports the limit that was passed first.
int32_t ImportRowSink::refuseBytes() {
  if (!refused_) refused_ = overLimit(fmt::format(" ({} bytes per run)", limits_.bytes_per_run));
  return kOverLimit;
}

int32_t ImportRowSink::Submit(std::string_view body) {
  {
    // Counted before the body is parsed: a run's last bytes cost nothing to refuse.
    std::lock_guard lk(mu_);
    if (refused_) return kOverLimit;
    // Testing the body alone first keeps a huge size from wrapping the sum around. With a limit of
    // 100 and 90 bytes taken, a body of 10 still fits and one of 11 is refused.
    if (body.size() > limits_.bytes_per_run || bytes_ + body.size() > limits_.bytes_per_run) return refuseBytes();
  }
  if (body.empty()) return kBadArgument;
  // Ordered, so that each row reaches the sync as the plug-in wrote it.
  auto doc = nlohmann::ordered_json::parse(body, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return kBadArgument;
  auto entity = doc.find("entity");
  if (entity == doc.end() || !entity->is_string() || entity->get_ref<const std::string&>().empty()) {
    return kBadArgument;
  }
  auto rows = doc.find("rows");
  if (rows == doc.end() || !rows->is_array()) return kBadArgument;
  const std::string& name = entity->get_ref<const std::string&>();
  if (!entities_.contains(name)) return kRefused;

  std::vector<std::string> texts;
  texts.reserve(rows->size());
  // Each row is written back as compact JSON: the key order holds, but spacing between tokens is
  // not kept.
  for (const auto& row : *rows) texts.push_back(row.dump());

  std::lock_guard lk(mu_);
  // The lock was free during parsing, so another submission may have stopped the run since the
  // first check.
  if (refused_) return kOverLimit;
  if (texts.size() > limits_.rows_per_call) {
    refused_ = overLimit(fmt::format(" ({} rows per call)", limits_.rows_per_call));
    return kOverLimit;
  }
  // A submission is taken whole or not at all: with 19800 rows held, 300 more would make 20100,
  // and none of them is stored.
  if (rows_.size() + texts.size() > limits_.rows_per_run) {
    refused_ = overLimit(fmt::format(" ({} rows per run)", limits_.rows_per_run));
    return kOverLimit;
  }
  // Another submission may have come in while this one parsed.
  if (bytes_ + body.size() > limits_.bytes_per_run) return refuseBytes();
  bytes_ += body.size();
  for (auto& t : texts) rows_.emplace_back(name, std::move(t));
  return static_cast<int32_t>(texts.size());
}

size_t ImportRowSink::Len() const {
  std::lock_guard lk(mu_);
  return rows_.size();
}

std::optional<Error> ImportRowSink::Refused() const {
  std::lock_guard lk(mu_);
  return refused_;
}

std::vector<std::string> ImportRowSink::Rows(std::string_view entity) const {
  std::lock_guard lk(mu_);
  std::vector<std::string> out;
  for (const auto& [e, row] : rows_) {
    if (e == entity) out.push_back(row);
  }
  return out;
}

ImportRowSinkScope::ImportRowSinkScope(const Context& parent, std::shared_ptr<ImportRowSink> sink) {
  auto [ctx, cancel] = WithCancel(parent);
  ctx_ = std::move(ctx);
  cancel_ = std::move(cancel);
  key_ = ctx_.Token();
  std::lock_guard lk(bindings_mu);
  bindings().push_back({key_, sink});
}

// Unbinds first, so the cancelled context no longer leads to a sink. The cancel comes after the
// lock is released because stop callbacks run on the cancelling thread, and one that looked up a
// sink would block on bindings_mu.
ImportRowSinkScope::~ImportRowSinkScope() {
  {
    std::lock_guard lk(bindings_mu);
    auto& b = bindings();
    std::erase_if(b, [&](const binding& x) { return x.key == key_; });
  }
  cancel_();
}

std::shared_ptr<ImportRowSink> ImportRowSinkFrom(const Context& ctx) {
  std::stop_token key = ctx.Token();
  if (!key.stop_possible()) return nullptr;  // Background and its like share no token
  std::lock_guard lk(bindings_mu);
  for (const auto& b : bindings()) {
    if (b.key == key) return b.sink.lock();
  }
  return nullptr;
}

}  // namespace cv::plugins
