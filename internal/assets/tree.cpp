/*
 * Serves folder listings and file reads over flat path lists, either the embedded table or a map
 * held in memory. Both trees gather their sorted paths and leave it to EntriesUnder to derive the
 * folders, which exist only as path prefixes.
 */
#include "internal/assets/tree.h"

#include <algorithm>

#include "internal/assets/assets.h"

namespace cv::assets {

namespace {

// The entries of dir among sorted paths: each first segment after "dir/"
// once, a folder when more segments follow.
template <class Paths>
Result<std::vector<Tree::Entry>> EntriesUnder(std::string_view dir, const Paths& paths) {
  std::string prefix = dir.empty() ? std::string() : std::string(dir) + "/";
  std::vector<Tree::Entry> out;
  bool any = false;
  for (std::string_view p : paths) {
    if (!p.starts_with(prefix)) continue;
    any = true;
    std::string_view rest = p.substr(prefix.size());
    size_t slash = rest.find('/');
    std::string name(rest.substr(0, slash));
    // For dir "help" and path "help/en/sell.md" the rest is "en/sell.md", so the entry is "en", a
    // folder.
    bool is_dir = slash != std::string_view::npos;
    // Paths come sorted, so those sharing a folder are neighbours and comparing with the last
    // entry is enough.
    if (!out.empty() && out.back().name == name) continue;
    out.push_back({std::move(name), is_dir});
  }
  if (!any) return Fail(Errorf("open {}: file does not exist", dir));
  // Path order is not name order: "a-b/x" sorts before "a/x" because '-' precedes '/', yet "a"
  // must come before "a-b".
  std::sort(out.begin(), out.end(), [](const Tree::Entry& a, const Tree::Entry& b) { return a.name < b.name; });
  return out;
}

class embeddedTree final : public Tree {
 public:
  Result<std::vector<Entry>> ReadDir(std::string_view dir) const override {
    std::vector<std::string_view> paths;
    for (const File& f : List(dir.empty() ? std::string_view() : std::string(dir) + "/")) paths.push_back(f.path);
    return EntriesUnder(dir, paths);
  }
  Result<std::string> ReadFile(std::string_view path) const override {
    auto data = Read(path);
    if (!data) return Fail(Errorf("open {}: file does not exist", path));
    return std::string(*data);
  }
};

}  // namespace

const Tree& Embedded() {
  // Never deleted, so the reference stays valid while other statics are destroyed at exit.
  static const embeddedTree* tree = new embeddedTree();
  return *tree;
}

Result<std::vector<Tree::Entry>> MapTree::ReadDir(std::string_view dir) const {
  std::vector<std::string_view> paths;
  for (const auto& [path, data] : files_) paths.push_back(path);
  return EntriesUnder(dir, paths);
}

Result<std::string> MapTree::ReadFile(std::string_view path) const {
  auto it = files_.find(path);
  if (it == files_.end()) return Fail(Errorf("open {}: file does not exist", path));
  return it->second;
}

}  // namespace cv::assets
