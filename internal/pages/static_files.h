#pragma once
// "/public/": the scripts, styles, icons and pictures of every page, from three
// layers in order of precedence: the data folder's "public" tree (uploaded
// pictures), a folder of web files beside the program ("web/public"), and the
// tree built into the program. A versioned answer ("?v=" set, as the pages
// link every asset) found or still valid may be kept for a year; every other
// answer is revalidated on each use. Also the reload-reason report of the page
// script. The served tree keeps an index of its disk layers (static_layers.h),
// so that a built-in asset costs no file-system call; a file dropped into the
// data folder is served within the index's re-check period at worst, at once
// where the kernel reports changes.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/time.h"
#include "internal/pages/static_layers.h"
#include "platform/http/response.h"

namespace cv::auth {
class Router;
}

namespace cv::pages {

void registerStatic(auth::Router& router);

// The content type of a static file, by its extension.
std::string_view staticContentType(std::string_view path);

// One file of the layered tree, open for reading.
struct staticFile {
  bool dir = false;
  int64_t size = 0;
  Time modified{};
  std::optional<std::string_view> embedded;  // the bytes when built into the program
  std::shared_ptr<int> fd;                   // else the open file (closed with the last copy)
  // Known beforehand for a built-in file, whose table lives as long as its
  // tree; empty for a file on disk.
  std::string_view type;       // the content type
  std::string_view size_text;  // the size in decimal
};
struct staticDirEntry {
  std::string name;
  bool dir = false;
  bool operator==(const staticDirEntry&) const = default;
};

// A name inside the tree ("app.css", "themes/dark.css") that may be looked up:
// no "..", backslash, NUL, drive letter, empty segment or leading "/".
bool cleanStaticName(std::string_view name);
// The real path of an existing file, links resolved; nothing when there is none.
std::optional<std::string> realPath(const std::string& path);

// The three layers of one sub-tree ("public", "public/themes"). A name that
// is not clean is not found in any layer; a symbolic link is followed only
// while it stays inside its layer's folder.
class fallbackFS {
 public:
  // Read afresh on every look-up: for a tree made per use.
  fallbackFS(std::string stable, std::string disk, std::string embed_prefix)
      : stable_(std::move(stable)), disk_(std::move(disk)), embed_(std::move(embed_prefix)) {}
  // For a tree that lives as long as the server: the disk layers indexed and
  // followed for changes, the built-in sub-tree read into a table once.
  static fallbackFS Indexed(std::string stable, std::string disk, std::string embed_prefix,
                            layerIndexOptions options = {});

  // The first layer holding the name, data folder first.
  Result<staticFile> Open(std::string_view name) const;
  // The merged entries of every layer that holds the folder, by name, the
  // earlier layer winning a name; the built-in tree's error when none does.
  Result<std::vector<staticDirEntry>> ReadDir(std::string_view name) const;

  struct builtInTable;

 private:
  Result<staticFile> openBuiltIn(std::string_view name) const;

  std::string stable_, disk_, embed_;
  std::shared_ptr<const layerIndex> index_;
  std::shared_ptr<const builtInTable> built_in_;
};

// The layers of a sub-tree: the data folder joined with it, disk_dir, and the
// same sub-tree built into the program; indexed when options are given.
fallbackFS newPublicFallbackFS(std::string_view disk_dir, std::string_view subtree,
                               std::optional<layerIndexOptions> index = std::nullopt);

// The "Cache-Control" of an asset answer: year-long for a versioned ("?v="
// not empty) 200 or 304, "no-cache" for everything else.
std::string_view assetCacheRule(bool versioned, int status);

// Sets the asset cache rule (unless the handler set "Cache-Control") when
// the status is decided.
class cacheHeaderWriter final : public http::ResponseWriter {
 public:
  cacheHeaderWriter(http::ResponseWriter& w, bool versioned) : w_(w), versioned_(versioned) {}
  http::Header& header() override { return w_.header(); }
  void WriteHeader(int status) override;
  Status Write(std::string_view data) override;
  Status Flush() override;
  Status WriteFile(int fd, int64_t offset, int64_t count) override;
  Result<std::unique_ptr<http::Conn>> Hijack() override { return w_.Hijack(); }
  int status() const override { return w_.status(); }
  http::ResponseWriter* Unwrap() override { return &w_; }

 private:
  void decide(int status);
  http::ResponseWriter& w_;
  bool versioned_;
  bool wrote_ = false;
};
http::Handler assetCacheControl(http::Handler next);

// Serves a file of fs: content type by extension, conditional requests by
// modification time, one byte range, 404 for folders and missing names; each
// answer with the asset cache rule unless the caller set "Cache-Control".
void serveStaticFile(http::ResponseWriter& w, http::Request& r, const fallbackFS& fs, std::string_view name);

// --- Reload reasons -------------------------------------------------------------

bool validReloadReason(std::string_view reason);
std::optional<std::string> cleanReloadPath(std::string_view path);
void reloadReasonRefuse(http::ResponseWriter& w, std::string_view message);
// "POST /api/diag/reload-reason" with its own rate window and the clock.
void registerReloadReason(auth::Router& router);
// The same with a given clock (tests).
http::Handler reloadReasonHandler(std::function<Time()> now);

}  // namespace cv::pages
