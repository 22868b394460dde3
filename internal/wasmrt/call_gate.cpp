#include "internal/wasmrt/call_gate.h"

namespace cv::wasmrt {

bool IsSalePathEvent(std::string_view type) {
  if (type.starts_with("ui.") || type == "export.requested.ask" || type == "import.requested.ask") return false;
  if (type.ends_with(".ask") || type.starts_with("fiscal.sign.")) return true;
  return type.ends_with(".authorize") || type.ends_with(".refund");
}

CallGate::Release& CallGate::Release::operator=(Release&& o) noexcept {
  if (this != &o) {
    (*this)();
    gate_ = o.gate_;
    plugin_ = std::move(o.plugin_);
    o.gate_ = nullptr;
  }
  return *this;
}

void CallGate::Release::operator()() {
  if (!gate_) return;
  gate_->release(plugin_);
  gate_ = nullptr;
}

Result<CallGate::Release> CallGate::Acquire(const Context& ctx, const std::string& plugin, bool sale_path) {
  const int reserve = sale_path ? 0 : 1;
  std::unique_lock lk(mu_);
  auto free = [&] {
    auto it = per_plugin_.find(plugin);
    int held = it == per_plugin_.end() ? 0 : it->second;
    return held < per_cap_ - reserve && total_ < global_cap_ - reserve;
  };
  if (!changed_.wait(lk, ctx.Token(), free)) {
    return Fail(ctx.Err().value_or(Error("context done")));
  }
  ++per_plugin_[plugin];
  ++total_;
  return Release(this, plugin);
}

void CallGate::release(const std::string& plugin) {
  {
    std::lock_guard lk(mu_);
    --total_;
    auto it = per_plugin_.find(plugin);
    if (it != per_plugin_.end() && --it->second < 1) per_plugin_.erase(it);
  }
  changed_.notify_all();
}

int CallGate::Total() const {
  std::lock_guard lk(mu_);
  return total_;
}

int CallGate::Held(const std::string& plugin) const {
  std::lock_guard lk(mu_);
  auto it = per_plugin_.find(plugin);
  return it == per_plugin_.end() ? 0 : it->second;
}

}  // namespace cv::wasmrt
