#include "internal/pages/static_layers.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <filesystem>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#if defined(__linux__)
#include <sys/inotify.h>
#endif

namespace cv::pages {

namespace {

using Clock = std::chrono::steady_clock;

// Tells one index from every other, for the threads' copies (mayHold).
std::atomic<uint64_t> g_last_index_id{0};

#if defined(__linux__)
constexpr uint32_t kWatchMask =
    IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;
#endif

}  // namespace

// Its parts are nested in it rather than file-local: a type declared in the
// header may not hold fields of a type that only this file can name.
struct layerIndex::Impl {
  struct nameHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };

  // What one walk of a layer found.
  struct layerNames {
    std::unordered_set<std::string, nameHash, std::equal_to<>> names;  // every entry, relative to the root
    std::vector<std::string> links;  // symbolic links, as "name/": what lies beneath is not walked

    bool holds(std::string_view name) const {
      // An empty or missing folder, the usual state of a layer, costs no hash.
      if (!names.empty() && names.find(name) != names.end()) return true;
      return std::any_of(links.begin(), links.end(), [&](const std::string& l) { return name.starts_with(l); });
    }
  };

  // A folder as the walk saw it; a change of its entries changes its time.
  struct folderStamp {
    std::string path;
    bool present = false;
    dev_t dev = 0;
    ino_t ino = 0;
    timespec mtime{};

    static folderStamp Of(std::string path) {
      folderStamp s{.path = std::move(path)};
      struct stat st {};
      if (::stat(s.path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
        s.present = true;
        s.dev = st.st_dev;
        s.ino = st.st_ino;
        s.mtime = st.st_mtim;
      }
      return s;
    }
    bool same(const folderStamp& o) const {
      return present == o.present && dev == o.dev && ino == o.ino && mtime.tv_sec == o.mtime.tv_sec &&
             mtime.tv_nsec == o.mtime.tv_nsec;
    }
  };

  struct Layer {
    std::string root;
    // Guarded by mu: what look-ups read.
    std::shared_ptr<const layerNames> names;
    bool current = false;
    // The watcher's own.
    std::vector<folderStamp> stamps;
    bool racy = false;  // a folder changed too recently for its time to tell a later change apart
    bool dirty = false;
    Clock::time_point changed{};
    std::vector<int> watches;
  };
  struct Watch {
    size_t layer;
    std::string only;  // on a missing root's nearest folder: the one name that matters
  };

  layerIndexOptions options;
  std::vector<Layer> layers;
  mutable std::mutex mu;
  // Moves under mu with every change of what look-ups read: a thread's copy
  // of that generation answers without taking mu (mayHold).
  std::atomic<uint64_t> generation{0};
  const uint64_t id = ++g_last_index_id;
  int notify_fd = -1;
  int wake[2] = {-1, -1};
  std::unordered_map<int, std::vector<Watch>> watched;
  std::thread thread;

  void publish(Layer& l, std::shared_ptr<const layerNames> names, bool current) {
    std::lock_guard lock(mu);
    l.names = std::move(names);
    l.current = current;
    generation.fetch_add(1, std::memory_order_release);
  }

  void markDirty(Layer& l) {
    l.dirty = true;
    l.changed = Clock::now();
    std::lock_guard lock(mu);
    l.current = false;
    generation.fetch_add(1, std::memory_order_release);
  }

  void addWatch([[maybe_unused]] size_t layer, [[maybe_unused]] const std::string& path,
                [[maybe_unused]] std::string only = {}) {
#if defined(__linux__)
    if (notify_fd < 0) return;
    int wd = ::inotify_add_watch(notify_fd, path.c_str(), kWatchMask);
    if (wd < 0) return;  // the periodic re-check still covers this folder
    watched[wd].push_back({layer, std::move(only)});
    layers[layer].watches.push_back(wd);
#else
#endif
  }

  void dropWatches(size_t layer) {
    for (int wd : layers[layer].watches) {
      auto it = watched.find(wd);
      if (it == watched.end()) continue;
      std::erase_if(it->second, [&](const Watch& w) { return w.layer == layer; });
      if (it->second.empty()) {
#if defined(__linux__)
        ::inotify_rm_watch(notify_fd, wd);
#endif
        watched.erase(it);
      }
    }
    layers[layer].watches.clear();
  }

  // A missing root: watch the nearest folder above it that exists, for the
  // one name on the way down to the root.
  void watchForRoot(size_t layer) {
    namespace fs = std::filesystem;
    std::error_code ec;
    fs::path at = fs::absolute(layers[layer].root, ec).lexically_normal();
    if (ec) return;
    while (at.has_relative_path() && at.filename().empty()) at = at.parent_path();  // "a/b/" -> "a/b"
    std::string only = at.filename().string();
    for (fs::path up = at.parent_path();; up = up.parent_path()) {
      struct stat st {};
      if (::stat(up.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
        addWatch(layer, up.string(), only);
        return;
      }
      if (!up.has_relative_path()) return;
      only = up.filename().string();
    }
  }

  // Walks a layer: a watch on each folder before its entries are read, so that
  // no change after the reading goes unnoticed. False when the layer cannot be
  // indexed (an unreadable folder, too many names).
  bool walk(size_t layer, layerNames& out, Clock::time_point started) {
    Layer& l = layers[layer];
    if (l.root.empty()) return true;  // no folder: holds nothing, ever
    folderStamp root = folderStamp::Of(l.root);
    if (!root.present) {
      l.stamps.push_back(std::move(root));
      watchForRoot(layer);
      return true;
    }
    std::vector<std::string> pending = {""};
    while (!pending.empty()) {
      std::string rel = std::move(pending.back());
      pending.pop_back();
      std::string path = rel.empty() ? l.root : l.root + "/" + rel;
      addWatch(layer, path);
      folderStamp stamp = folderStamp::Of(path);
      if (!stamp.present) return false;
      auto mtime = std::chrono::seconds(stamp.mtime.tv_sec) + std::chrono::nanoseconds(stamp.mtime.tv_nsec);
      auto age = std::chrono::system_clock::now().time_since_epoch() - mtime;
      if (age < std::chrono::seconds(2) + (Clock::now() - started)) l.racy = true;
      l.stamps.push_back(std::move(stamp));
      DIR* d = ::opendir(path.c_str());
      if (!d) return false;
      bool fits = true;
      while (dirent* e = ::readdir(d)) {
        std::string_view entry = e->d_name;
        if (entry == "." || entry == "..") continue;
        std::string name = rel.empty() ? std::string(entry) : rel + "/" + std::string(entry);
        unsigned char type = e->d_type;
        if (type == DT_UNKNOWN) {
          struct stat st {};
          if (::fstatat(dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
            type = S_ISLNK(st.st_mode) ? DT_LNK : S_ISDIR(st.st_mode) ? DT_DIR : DT_REG;
          }
        }
        if (type == DT_LNK || type == DT_UNKNOWN) out.links.push_back(name + "/");
        if (type == DT_DIR) pending.push_back(name);
        out.names.insert(std::move(name));
        if (out.names.size() > options.max_names) {
          fits = false;
          break;
        }
      }
      ::closedir(d);
      if (!fits) return false;
    }
    return true;
  }

  void readNotices() {
#if defined(__linux__)
    if (notify_fd < 0) return;
    alignas(inotify_event) char buf[16384];
    while (true) {
      ssize_t n = ::read(notify_fd, buf, sizeof buf);
      if (n <= 0) return;
      for (char* p = buf; p < buf + n;) {
        auto* ev = reinterpret_cast<inotify_event*>(p);
        p += sizeof(inotify_event) + ev->len;
        if (ev->mask & IN_Q_OVERFLOW) {
          for (Layer& l : layers) markDirty(l);
          continue;
        }
        if (ev->mask & IN_IGNORED) continue;
        auto it = watched.find(ev->wd);
        if (it == watched.end()) continue;
        std::string_view name = ev->len ? std::string_view(ev->name) : std::string_view();
        for (const Watch& w : it->second) {
          if (w.only.empty() || w.only == name) markDirty(layers[w.layer]);
        }
      }
    }
#endif
  }

  void rebuild(size_t layer) {
    Layer& l = layers[layer];
    dropWatches(layer);
    l.stamps.clear();
    l.racy = false;
    l.dirty = false;
    auto names = std::make_shared<layerNames>();
    bool indexed = walk(layer, *names, Clock::now());
    // A change during the walk may have been missed by it: walk again later.
    readNotices();
    if (l.dirty) return;
    publish(l, std::move(names), indexed);
  }

  void recheck() {
    for (size_t i = 0; i < layers.size(); ++i) {
      Layer& l = layers[i];
      if (l.dirty) continue;
      bool changed = l.racy || std::any_of(l.stamps.begin(), l.stamps.end(), [](const folderStamp& s) {
                       return !s.same(folderStamp::Of(s.path));
                     });
      if (changed) markDirty(l);
    }
  }

  void run() {
    Clock::time_point next_recheck = Clock::now() + options.recheck;
    while (true) {
      Clock::time_point now = Clock::now();
      Clock::time_point until = next_recheck;
      for (const Layer& l : layers) {
        if (l.dirty) until = std::min(until, l.changed + options.settle);
      }
      auto wait = std::chrono::ceil<std::chrono::milliseconds>(std::max(until - now, Clock::duration::zero()));
      pollfd fds[2] = {{wake[0], POLLIN, 0}, {notify_fd, POLLIN, 0}};
      int ready = ::poll(fds, notify_fd >= 0 ? 2 : 1, static_cast<int>(wait.count()));
      if (ready > 0 && fds[0].revents) return;
      if (ready > 0 && notify_fd >= 0 && fds[1].revents) readNotices();
      now = Clock::now();
      for (size_t i = 0; i < layers.size(); ++i) {
        if (layers[i].dirty && now - layers[i].changed >= options.settle) rebuild(i);
      }
      if (now >= next_recheck) {
        recheck();
        next_recheck = now + options.recheck;
      }
    }
  }
};

layerIndex::layerIndex(std::vector<std::string> roots, layerIndexOptions options) : impl_(std::make_unique<Impl>()) {
  Impl& m = *impl_;
  m.options = options;
  for (std::string& root : roots) m.layers.push_back({.root = std::move(root)});
#if defined(__linux__)
  if (options.notify) m.notify_fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
#endif
  for (size_t i = 0; i < m.layers.size(); ++i) m.rebuild(i);
  if (::pipe2(m.wake, O_CLOEXEC) != 0) return;  // no thread: every layer keeps its first walk's answer or disk look-ups
  m.thread = std::thread([&m] { m.run(); });
}

layerIndex::~layerIndex() {
  Impl& m = *impl_;
  if (m.thread.joinable()) {
    char stop = 1;
    (void)!::write(m.wake[1], &stop, 1);  // full: the watcher is waking already
    m.thread.join();
  }
  for (int fd : {m.wake[0], m.wake[1], m.notify_fd}) {
    if (fd >= 0) ::close(fd);
  }
}

namespace {

// What look-ups read of one index, as a thread copied it at one generation.
struct seenIndex {
  uint64_t id = 0, generation = 0;
  std::vector<std::pair<std::shared_ptr<const layerIndex::Impl::layerNames>, bool>> layers;  // names, current
};
// A few indexes per thread (a page asks the public tree's and a theme's).
thread_local std::array<seenIndex, 4> t_seen;
thread_local size_t t_seen_next = 0;

}  // namespace

uint32_t layerIndex::mayHold(std::string_view name) const {
  const Impl& m = *impl_;
  const uint64_t generation = m.generation.load(std::memory_order_acquire);
  seenIndex* seen = nullptr;
  for (seenIndex& s : t_seen) {
    if (s.id == m.id) seen = &s;
  }
  if (!seen || seen->generation != generation) {
    if (!seen) {
      seen = &t_seen[t_seen_next];
      t_seen_next = (t_seen_next + 1) % t_seen.size();
    }
    std::lock_guard lock(m.mu);
    seen->layers.clear();
    for (const Impl::Layer& l : m.layers) seen->layers.emplace_back(l.names, l.current);
    seen->id = m.id;
    seen->generation = m.generation.load(std::memory_order_relaxed);  // what was copied, under mu
  }
  uint32_t out = 0;
  for (size_t i = 0; i < seen->layers.size(); ++i) {
    const auto& [names, current] = seen->layers[i];
    if (!current || !names || name.empty() || names->holds(name)) out |= uint32_t{1} << i;
  }
  return out;
}

}  // namespace cv::pages
