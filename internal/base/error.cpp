/*
 * Builds errors as shared nodes that form a tree through their causes. code() and Is search that
 * tree depth first, a node before its causes and the causes in order.
 */
#include "internal/base/error.h"

namespace cv {

Error::Error(std::string message, std::string code)
    : node_(std::make_shared<Node>(Node{std::move(message), std::move(code), {}, nullptr, nullptr})) {}

Error Error::Compose(std::string message, std::vector<Error> causes, std::string code) {
  return Error(std::make_shared<Node>(
      Node{std::move(message), std::move(code), std::move(causes), nullptr, nullptr}));
}

std::string_view Error::code() const {
  if (!node_->code.empty()) return node_->code;
  for (const auto& c : node_->causes) {
    if (auto code = c.code(); !code.empty()) return code;
  }
  return {};
}

bool Is(const Error& err, const Error& target) {
  // Nodes are compared by address: copies match, but two errors built from equal text do not.
  if (err.node_ == target.node_) return true;
  for (const auto& c : err.node_->causes) {
    if (Is(c, target)) return true;
  }
  return false;
}

Error Wrap(const Error& cause, std::string_view context) {
  // The new node has no code of its own, so code() still answers with the cause's.
  return Error::Compose(fmt::format("{}: {}", context, cause.message()), {cause});
}

const Error ErrCanceled("context canceled");
const Error ErrDeadlineExceeded("context deadline exceeded");

}  // namespace cv
