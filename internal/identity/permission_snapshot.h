#pragma once
// Permission answers as the store caches them. A permBitmask holds every
// answer of one generation of the admin state and never changes once built,
// so any number of requests share it read-only. A request pins the first
// bitmask it used in its permSnapshot and answers every later question of the
// request from it, without reading the database again; a grant change made by
// the request itself forgets the pin.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "internal/identity/request_values.h"

namespace cv::identity {

struct permStringHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

struct permBitmask {
  int64_t gen = 0;  // the generation it was built from
  // Each action's bit number: actions in ascending byte order, from 0.
  std::unordered_map<std::string, int, permStringHash, std::equal_to<>> bit;
  // Each role with at least one grant: bit n%64 of word n/64 set when the
  // role holds action n.
  std::unordered_map<std::string, std::vector<uint64_t>, permStringHash, std::equal_to<>> masks;

  // Unknown actions and roles hold nothing.
  bool Has(std::string_view role, std::string_view action) const {
    auto b = bit.find(action);
    if (b == bit.end()) return false;
    auto m = masks.find(role);
    if (m == masks.end()) return false;
    size_t word = static_cast<size_t>(b->second) / 64;
    if (word >= m->second.size()) return false;
    return (m->second[word] >> (b->second % 64)) & 1u;
  }
};

// One request's pinned bitmask. Safe to share between the request's tasks.
class permSnapshot {
 public:
  // The pinned bitmask, or nullptr. It stays valid while the snapshot lives.
  const permBitmask* Load() const { return p_.load(std::memory_order_acquire); }
  // Pins b unless a bitmask is pinned already: a request keeps answering from
  // the first one it saw.
  void Pin(std::shared_ptr<const permBitmask> b) {
    std::lock_guard lock(mu_);
    if (p_.load(std::memory_order_relaxed)) return;
    p_.store(b.get(), std::memory_order_release);
    // Kept to the snapshot's end, so that a reader holding the raw pointer
    // never sees it freed by a later Forget.
    kept_.push_back(std::move(b));
  }
  void Forget() { p_.store(nullptr, std::memory_order_release); }

 private:
  std::atomic<const permBitmask*> p_{nullptr};
  std::mutex mu_;
  std::vector<std::shared_ptr<const permBitmask>> kept_;
};

// The request value under which a request carries its snapshot.
struct permSnapshotKey {
  std::shared_ptr<permSnapshot> p;
};

// The request's snapshot, made empty and attached when it has none yet.
template <RequestValues R>
permSnapshot& WithPermissionSnapshot(R& req) {
  if (const permSnapshotKey* k = req.template Value<permSnapshotKey>(); k && k->p) return *k->p;
  auto p = std::make_shared<permSnapshot>();
  permSnapshot& out = *p;
  req.SetValue(permSnapshotKey{std::move(p)});
  return out;
}

// The request's snapshot, or nullptr when none is attached.
template <RequestValues R>
permSnapshot* PermissionSnapshotOf(const R& req) {
  const permSnapshotKey* k = req.template Value<permSnapshotKey>();
  return k ? k->p.get() : nullptr;
}

// Empties the snapshot, if there is one, so the next question reads afresh.
inline void forgetPermissionSnapshot(permSnapshot* s) {
  if (s) s->Forget();
}

}  // namespace cv::identity
