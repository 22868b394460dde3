/*
 * Walks an unpacked package folder, hashes its regular files and folds the results into one
 * digest. ComputeContentDigest starts Walk::visit at the root; the visit recurses and gathers
 * pairs of path and hash, which are then sorted and streamed through SHA-256. The first failure
 * ends the walk, so no partial digest is returned.
 */
#include "internal/base/sha256.h"
#include "internal/plugins/verify/content_digest.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>
#include <vector>


#include "internal/base/text.h"
#include "internal/plugins/manifest/manifest.h"

namespace cv::plugins::verify {
namespace {

namespace fs = std::filesystem;

// Lexical cleaning of a "/" path: repeated slashes collapsed, "." segments
// dropped, ".." taking the segment before it, no trailing slash.
std::string cleanContentPath(std::string_view p) {
  // "a//b/../c" becomes "a/c": the empty segment is dropped and ".." takes b. With nothing left to
  // take, "../a" keeps its ".." while "/../a" becomes "/a".
  std::vector<std::string_view> out;
  bool rooted = p.starts_with('/');
  size_t i = 0;
  // After a trailing slash i equals p.size(); substr is still valid there and yields an empty
  // segment.
  while (i <= p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view seg = p.substr(i, j - i);
    if (seg == "..") {
      if (!out.empty() && out.back() != "..") {
        out.pop_back();
      } else if (!rooted) {
        out.push_back(seg);
      }
    } else if (!seg.empty() && seg != ".") {
      out.push_back(seg);
    }
    i = j + 1;
  }
  std::string s = rooted ? "/" : "";
  for (size_t k = 0; k < out.size(); ++k) {
    if (k) s += '/';
    s += out[k];
  }
  return s.empty() ? "." : s;
}

// The kind of a special entry as a permission text shows it: type letters and
// nine dashes ("p---------" for a named pipe).
std::string kindText(mode_t mode) {
  std::string t;
  if (S_ISFIFO(mode)) t = "p";
  else if (S_ISSOCK(mode)) t = "S";
  else if (S_ISCHR(mode)) t = "Dc";
  else if (S_ISBLK(mode)) t = "D";
  else t = "?";
  return t + "---------";
}

struct Walk {
  std::string root;
  std::vector<std::pair<std::string, std::string>> entries;  // path, hash

  Status visit(const std::string& rel) {
    std::string full = rel.empty() ? root : root + "/" + rel;
    struct stat st {};
    // lstat does not follow links, so a link is seen as one and not as its target.
    if (lstat(full.c_str(), &st) != 0) return Fail(Errorf("lstat {}: {}", full, std::strerror(errno)));
    if (rel.empty()) {
      if (!S_ISDIR(st.st_mode)) return Fail(Errorf("package root {} is not a directory", root));
    } else if (S_ISLNK(st.st_mode)) {
      return Fail(Errorf("symlink not allowed in a plugin package: {}", Quote(rel)));
    } else if (S_ISDIR(st.st_mode) || S_ISREG(st.st_mode)) {
      // A newline in a name could pass for a further line of the digest input.
      if (auto ok = validateContentPath(rel); !ok) return ok;
    } else {
      return Fail(Errorf("not a regular file in a plugin package: {} ({})", Quote(rel), kindText(st.st_mode)));
    }
    if (S_ISREG(st.st_mode)) {
      // rel is the whole relative path, so "lib/manifest.json" is still hashed.
      if (rel == "manifest.json") return Ok();
      auto hash = FileSHA256Hex(full);
      if (!hash) return Fail(hash.error());
      entries.emplace_back(rel, std::move(*hash));
      return Ok();
    }
    std::error_code ec;
    // Names are gathered first, so no directory stays open during the descent and the first error
    // does not depend on the listing order.
    std::vector<std::string> names;
    for (fs::directory_iterator it(full, ec), end; !ec && it != end; it.increment(ec)) {
      names.push_back(it->path().filename().string());
    }
    if (ec) return Fail(Errorf("read directory {}: {}", full, ec.message()));
    std::sort(names.begin(), names.end());
    for (const auto& n : names) {
      if (auto ok = visit(rel.empty() ? n : rel + "/" + n); !ok) return ok;
    }
    return Ok();
  }
};

}  // namespace

Status validateContentPath(std::string_view p) {
  if (p.empty() || p == ".") return Fail(Error("empty path in a plugin package"));
  if (p.find('\n') != std::string_view::npos || p.find('\\') != std::string_view::npos) {
    return Fail(Errorf("path with a newline or backslash in a plugin package: {}", Quote(p)));
  }
  if (p.starts_with('/')) return Fail(Errorf("absolute path in a plugin package: {}", Quote(p)));
  // Catches "a/", "./a" and "a/../b". Cleaning leaves "../a" as it is, so the loop below looks for
  // "..".
  if (cleanContentPath(p) != p) return Fail(Errorf("unclean path in a plugin package: {}", Quote(p)));
  for (size_t i = 0; i <= p.size();) {
    size_t j = std::min(p.find('/', i), p.size());
    if (p.substr(i, j - i) == "..") return Fail(Errorf("path leaves the plugin package: {}", Quote(p)));
    i = j + 1;
  }
  return Ok();
}

Result<std::string> ComputeContentDigest(const std::string& folder) {
  Walk w{.root = folder, .entries = {}};
  if (auto ok = w.visit(""); !ok) return Fail(Errorw("content digest: " + ok.error().message(), {ok.error()}));
  // The walk's order is not the path order: it visits "a/x" before "a.txt", but "." sorts before
  // "/". Sorting also brings equal paths together for the duplicate check.
  std::sort(w.entries.begin(), w.entries.end());
  SHA256Stream md;
  for (size_t i = 0; i < w.entries.size(); ++i) {
    const auto& [path, hash] = w.entries[i];
    if (i > 0 && w.entries[i - 1].first == path) return Fail(Errorf("content digest: duplicate path {}", Quote(path)));
    std::string line = hash + "  " + path + "\n";
    md.Update(line);
  }
  return "sha256:" + md.HexSum();
}

}  // namespace cv::plugins::verify
