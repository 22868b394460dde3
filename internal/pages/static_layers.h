#pragma once
// Which names the disk layers of a long-lived static tree hold, so that a file
// served from a later layer (the built-in tree, for nearly every asset) costs
// no file-system call per request.
//
// Each layer's folder is walked into a set of names and then followed for
// changes: through the kernel's change notices where there are any, and by a
// periodic comparison of its folders' times in every case (a full queue, a
// watch limit reached, a file system that sends no notices). A layer that has
// changed and is not yet walked again answers "may hold" for every name, so
// its names are looked up on disk one by one as if there were no index. A
// name the index holds is always looked up on disk too: an index can delay a
// new file by at most the re-check period, never serve one that is gone, and
// never widen what a look-up may reach.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace cv::pages {

struct layerIndexOptions {
  bool notify = true;                         // follow the kernel's change notices (Linux)
  std::chrono::milliseconds settle{50};       // quiet time after a change before the layer is walked again
  std::chrono::milliseconds recheck{1000};    // period of the folder-time comparison; the bound without notices
  size_t max_names = 200000;                  // a larger layer is not indexed (every look-up goes to disk)
};

class layerIndex {
 public:
  // Walks every root at once (a missing root holds nothing until it appears),
  // then follows them on a thread of its own until destroyed.
  explicit layerIndex(std::vector<std::string> roots, layerIndexOptions options = {});
  ~layerIndex();
  layerIndex(const layerIndex&) = delete;
  layerIndex& operator=(const layerIndex&) = delete;

  // Bit i set: root i may hold name, which must then be looked up on disk.
  // Safe from any thread.
  uint32_t mayHold(std::string_view name) const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace cv::pages
