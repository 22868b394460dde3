/*
 * Hands out and takes back run slots under one mutex. Acquire takes a slot at once or queues a
 * waiter that lives on its own stack; release and a departing waiter call grant, which takes the
 * slot on a waiter's behalf before waking it. The counts thus already include a woken call, and no
 * newcomer can slip in between.
 */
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

bool CallGate::fits(const std::string& plugin, bool sale_path) const {
  // With caps of 4 and 16, a background call needs fewer than 3 held and fewer than 15 in all, a
  // sale-path call fewer than 4 and 16.
  const int reserve = sale_path ? 0 : 1;
  auto it = per_plugin_.find(plugin);
  int held = it == per_plugin_.end() ? 0 : it->second;
  return held < per_cap_ - reserve && total_ < global_cap_ - reserve;
}

void CallGate::take(const std::string& plugin) {
  ++per_plugin_[plugin];
  ++total_;
}

void CallGate::grant() {
  // One pass is enough: each take only shrinks the room, so a waiter passed over cannot fit later
  // in the same pass.
  for (auto it = waiting_.begin(); it != waiting_.end();) {
    waiter* w = *it;
    if (!fits(w->plugin, w->sale_path)) {
      ++it;
      continue;
    }
    take(w->plugin);
    w->granted = true;
    w->wake.notify_one();
    it = waiting_.erase(it);
  }
}

Result<CallGate::Release> CallGate::Acquire(const Context& ctx, const std::string& plugin, bool sale_path) {
  std::unique_lock lk(mu_);
  // A slot a waiting call could take is that call's: only with nobody
  // waiting who fits does a newcomer go straight in.
  bool ahead = false;
  for (const waiter* w : waiting_) {
    if (fits(w->plugin, w->sale_path)) ahead = true;
  }
  if (!ahead && fits(plugin, sale_path)) {
    take(plugin);
    return Release(this, plugin);
  }
  waiter me{.plugin = plugin, .sale_path = sale_path};
  waiting_.push_back(&me);
  grant();
  // The wait returns the predicate's value, so a slot granted just as the context ends still goes
  // to the caller.
  if (!me.wake.wait(lk, ctx.Token(), [&] { return me.granted; })) {
    // The list points at this stack object, so it must be taken out before the call returns.
    waiting_.remove(&me);
    // What this call leaves may suit someone behind it.
    grant();
    return Fail(ctx.Err().value_or(Error("context done")));
  }
  return Release(this, plugin);
}

void CallGate::release(const std::string& plugin) {
  std::lock_guard lk(mu_);
  --total_;
  auto it = per_plugin_.find(plugin);
  // Entries that reach zero are dropped, so the map does not keep plug-ins that hold nothing.
  if (it != per_plugin_.end() && --it->second < 1) per_plugin_.erase(it);
  grant();
}

int CallGate::Total() const {
  std::lock_guard lk(mu_);
  return total_;
}

int CallGate::Waiting() const {
  std::lock_guard lk(mu_);
  return static_cast<int>(waiting_.size());
}

int CallGate::Held(const std::string& plugin) const {
  std::lock_guard lk(mu_);
  auto it = per_plugin_.find(plugin);
  return it == per_plugin_.end() ? 0 : it->second;
}

}  // namespace cv::wasmrt
