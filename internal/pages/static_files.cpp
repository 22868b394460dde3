/*
 * Serves static web files from three layers and takes the browser's reports of why a page was
 * reloaded. A file request is checked in its raw spelling, opened in the first layer that has the
 * name (data folder, disk folder, built-in tree), and then answered with its cache, date and range
 * fields. The table of built-in files is filled before the first request and only read afterwards.
 * The reload handler checks each field of a report before it is counted, and a counter under a
 * mutex limits how many reach the log.
 */
#include "internal/pages/static_files.h"

#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <map>
#include <mutex>
#include <unordered_map>
#include <unordered_set>

#include <nlohmann/json.hpp>

#include "internal/assets/assets.h"
#include "internal/auth/router.h"
#include "internal/base/text.h"
#include "internal/clock/clock.h"
#include "internal/render/shell.h"
#include "internal/logging/logger.h"
#include "internal/paths/paths.h"
#include "platform/http/cookie.h"
#include "platform/http/http.h"

namespace cv::pages {

namespace {

constexpr std::string_view kPublicPrefix = "/public/";
// The same error stands for a refused name and a missing file, so a caller can't learn which it
// was.
const Error kNotExist("file does not exist");

// Accepts the one date form HTTPDate writes, with nothing after it. timegm reads the fields as
// UTC; mktime would shift them by the machine's time zone. An unreadable date gives nullopt, and
// the request is then answered as if it had no condition.
std::optional<Time> parseHTTPDate(std::string_view text) {
  std::tm tm{};
  std::string s(text);
  const char* end = strptime(s.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &tm);
  if (!end || *end != '\0') return std::nullopt;
  return ToTime(std::chrono::system_clock::from_time_t(timegm(&tm)));
}

// Both paths must be resolved already. The slash test matters: with the root "/srv/web", the path
// "/srv/web-old/a.js" shares the prefix but is not inside.
bool inside(const std::string& resolved, const std::string& root) {
  return resolved == root || (resolved.size() > root.size() && resolved.starts_with(root) && resolved[root.size()] == '/');
}

// The name's file under a layer's folder, resolved, when it stays inside it.
std::optional<std::string> underRoot(const std::string& root_dir, std::string_view name) {
  if (root_dir.empty()) return std::nullopt;
  // Most names live in one layer only: a missing one costs a single stat, not a path resolution.
  struct stat st {};
  if (::stat((name.empty() ? root_dir : root_dir + "/" + std::string(name)).c_str(), &st) != 0) return std::nullopt;
  // The root is resolved too, because a layer folder that is itself a symlink would not be a
  // prefix of its own resolved files. A link inside the layer that leads out of it fails the check
  // below.
  auto root = realPath(root_dir);
  if (!root) return std::nullopt;
  auto resolved = realPath(name.empty() ? *root : *root + "/" + std::string(name));
  if (!resolved || !inside(*resolved, *root)) return std::nullopt;
  return resolved;
}

std::optional<staticFile> openOnDisk(const std::string& root_dir, std::string_view name) {
  auto path = underRoot(root_dir, name);
  if (!path) return std::nullopt;
  int fd = ::open(path->c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  // The descriptor belongs to the staticFile and its copies and closes with the last of them,
  // which also covers the early returns below.
  auto owned = std::shared_ptr<int>(new int(fd), [](int* p) {
    ::close(*p);
    delete p;
  });
  struct stat st {};
  // Asks the open descriptor and not the path, so size and kind describe the very file that will
  // be sent, even if the name is replaced meanwhile.
  if (::fstat(fd, &st) != 0) return std::nullopt;
  staticFile f;
  f.dir = S_ISDIR(st.st_mode);
  if (!f.dir && !S_ISREG(st.st_mode)) return std::nullopt;
  f.size = st.st_size;
  f.modified = ToTime(std::chrono::system_clock::time_point(std::chrono::seconds(st.st_mtim.tv_sec)));
  f.fd = std::move(owned);
  return f;
}

// False means the layer has no such folder. An empty folder gives true and adds nothing, and
// ReadDir relies on that difference.
bool readDirOnDisk(const std::string& root_dir, std::string_view name, std::map<std::string, bool>& into) {
  auto path = underRoot(root_dir, name);
  if (!path) return false;
  DIR* d = ::opendir(path->c_str());
  if (!d) return false;
  while (dirent* e = ::readdir(d)) {
    std::string entry = e->d_name;
    if (entry == "." || entry == "..") continue;
    struct stat st {};
    // Flag 0 follows symlinks, so a link to a folder counts as a folder. An entry that can't be
    // examined is listed as a file.
    bool dir = ::fstatat(dirfd(d), e->d_name, &st, 0) == 0 && S_ISDIR(st.st_mode);
    into.emplace(entry, dir);
  }
  ::closedir(d);
  return true;
}

// Single byte range of "bytes=a-b", "bytes=a-" or "bytes=-n" within size.
struct ByteRange {
  int64_t start = 0, length = 0;
};
// kNone means the header is ignored and the whole file is sent; kUnsatisfiable becomes a 416.
enum class RangeAsk { kNone, kOne, kUnsatisfiable };
// out is written only for kOne. With a size of 1000, "bytes=200-299" gives start 200 and length
// 100, "bytes=900-" gives 900 and 100, and "bytes=-50" gives 950 and 50.
RangeAsk parseRange(std::string_view h, int64_t size, ByteRange& out) {
  if (h.empty()) return RangeAsk::kNone;
  if (!h.starts_with("bytes=") || h.find(',') != std::string_view::npos) return RangeAsk::kNone;
  std::string_view spec = TrimSpace(h.substr(6));
  size_t dash = spec.find('-');
  if (dash == std::string_view::npos) return RangeAsk::kNone;
  auto first = ParseDigits(TrimSpace(spec.substr(0, dash)));
  auto last = ParseDigits(TrimSpace(spec.substr(dash + 1)));
  if (!first && !last) return RangeAsk::kNone;
  if (!first) {
    if (*last == 0 || size == 0) return RangeAsk::kUnsatisfiable;
    // A suffix longer than the file means all of it: 500 asked of 100 bytes gives start 0 and
    // length 100.
    int64_t n = std::min(*last, size);
    out = {size - n, n};
    return RangeAsk::kOne;
  }
  // Also catches every start within an empty file, so size - 1 below is not negative.
  if (*first >= size) return RangeAsk::kUnsatisfiable;
  // The last position is inclusive and is cut to the file's end, hence the + 1 in the length.
  int64_t end = last ? std::min(*last, size - 1) : size - 1;
  // A backwards range such as "5-2" is malformed, not out of reach, so the whole file is sent.
  if (end < *first) return RangeAsk::kNone;
  out = {*first, end - *first + 1};
  return RangeAsk::kOne;
}

// A request path that names a file only through an escape ("%2e%2e", "%2f",
// "%5c", "%00") is refused before it is decoded into something else.
bool encodedTrick(std::string_view target) {
  // Only the path is examined; the same escapes in the query are left alone.
  std::string_view path = target.substr(0, target.find('?'));
  for (size_t pct = path.find('%'); pct != std::string_view::npos; pct = path.find('%', pct + 1)) {
    std::string_view esc = path.substr(pct + 1, 2);
    if (esc.size() < 2) break;
    // The second digit alone needs lowering, as the first digits looked for are numerals: "%2E"
    // and "%2e" both match.
    char hi = esc[0], lo = static_cast<char>(std::tolower(static_cast<unsigned char>(esc[1])));
    if ((hi == '2' && (lo == 'e' || lo == 'f')) || (hi == '5' && lo == 'c') || (hi == '0' && lo == '0')) return true;
  }
  return false;
}

// Whether the query carries a non-empty "v". A plain query is read as it
// stands; one with escapes, "+" or ";" goes through the full parser, which
// decides what such pairs mean.
bool versionedQuery(const http::Request& r) {
  std::string_view q = r.raw_query();
  // The shell's own links: "v=" and the version, nothing else.
  if (q.size() > 2 && q[0] == 'v' && q[1] == '=' && q.find_first_of("&%+;") == std::string_view::npos) return true;
  if (q.find_first_of("%+;") != std::string_view::npos) return !r.query().Get("v").empty();
  // The first "v" decides, so "v=&v=2" is not versioned, nor is a bare "v". For "a=1&v=7" the
  // first pair is passed over, start becomes 4, and "v=7" has text after its "=", which gives
  // true.
  for (size_t start = 0; start <= q.size();) {
    size_t amp = q.find('&', start);
    std::string_view pair = q.substr(start, amp == std::string_view::npos ? std::string_view::npos : amp - start);
    size_t eq = pair.find('=');
    if (pair.substr(0, eq) == "v") return eq != std::string_view::npos && eq + 1 < pair.size();
    if (amp == std::string_view::npos) break;
    start = amp + 1;
  }
  return false;
}

// The HTTP date of a modification time. Every built-in file has the same one
// and a disk file keeps its own, so each thread keeps the last text it made.
const std::string& httpDateOf(Time t) {
  // The returned reference holds good until this thread asks for another date. An empty text marks
  // the first use, since a real time could equal the default one.
  thread_local Time last{};
  thread_local std::string text;
  if (text.empty() || t != last) {
    last = t;
    text = http::HTTPDate(t);
  }
  return text;
}

// no-cache makes the browser ask again, so a file added later is found. It is set first because
// http::NotFound sends the header.
void notFound(http::ResponseWriter& w, http::Request& r) {
  w.header().Set("Cache-Control", "no-cache");
  http::NotFound(w, r);
}

}  // namespace

// The match is case-sensitive, so "A.PNG" falls through to the binary type. File answers are sent
// with nosniff, so a script or stylesheet whose extension is missing here would be refused by
// browsers.
std::string_view staticContentType(std::string_view path) {
  struct Kind {
    std::string_view ext;
    std::string_view type;
  };
  static constexpr Kind kinds[] = {
      {".js", "text/javascript; charset=utf-8"}, {".mjs", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},       {".json", "application/json"},
      {".svg", "image/svg+xml"},                 {".png", "image/png"},
      {".jpg", "image/jpeg"},                    {".jpeg", "image/jpeg"},
      {".webp", "image/webp"},                   {".ico", "image/x-icon"},
      {".woff2", "font/woff2"},                  {".woff", "font/woff"},
      {".wasm", "application/wasm"},             {".html", "text/html; charset=utf-8"},
      {".txt", "text/plain; charset=utf-8"},
  };
  for (const auto& k : kinds) {
    if (path.ends_with(k.ext)) return k.type;
  }
  return "application/octet-stream";
}

std::optional<std::string> realPath(const std::string& path) {
  char buf[PATH_MAX];
  if (!::realpath(path.c_str(), buf)) return std::nullopt;
  return std::string(buf);
}

bool cleanStaticName(std::string_view name) {
  if (name.empty()) return true;  // the sub-tree's own folder
  if (name.size() >= 2 && name[1] == ':') return false;  // "C:…"
  // One pass over the characters: every asset request's name comes here.
  size_t len = 0, dots = 0;  // of the segment so far
  // Runs one step past the end, so the last segment is closed as if a slash followed. That refuses
  // "css/" for its empty last segment and "css/.." for its two dots, while "..." passes with a
  // length of 3.
  for (size_t i = 0; i <= name.size(); ++i) {
    if (i < name.size() && name[i] != '/') {
      if (name[i] == '\\' || name[i] == '\0') return false;
      ++len;
      dots += name[i] == '.';
      continue;
    }
    // Empty (a leading "/" too), "." or "..".
    if (len == 0 || (dots == len && len <= 2)) return false;
    len = dots = 0;
  }
  return true;
}

// The built-in sub-tree of a long-lived tree, by name within it. Keys and
// bytes point into the program's own file table.
struct fallbackFS::builtInTable {
  // The type and the size's text are worked out once here, so a request for a built-in file
  // formats neither.
  struct file {
    std::string_view data;
    std::string_view type;  // by the name's extension
    std::string size_text;
  };
  std::unordered_map<std::string_view, file> files;
  std::unordered_set<std::string_view> dirs;
};

fallbackFS fallbackFS::Indexed(std::string stable, std::string disk, std::string embed_prefix,
                               layerIndexOptions options) {
  fallbackFS fs(stable, disk, embed_prefix);
  // The order of the folders fixes the bits Open tests: the stable folder is bit 0, the disk
  // folder bit 1. The strings can be moved only now, after fs has its own copies.
  fs.index_ = std::make_shared<const layerIndex>(std::vector<std::string>{std::move(stable), std::move(disk)}, options);
  auto table = std::make_shared<builtInTable>();
  std::string prefix = embed_prefix + "/";
  for (const assets::File& f : assets::List(prefix)) {
    std::string_view name = f.path.substr(prefix.size());
    table->files.emplace(name, builtInTable::file{f.data, staticContentType(name), std::to_string(f.data.size())});
    // The folders are gathered from the file names: "fonts/a/b.woff2" adds "fonts" and "fonts/a".
    for (size_t slash = name.find('/'); slash != std::string_view::npos; slash = name.find('/', slash + 1)) {
      table->dirs.insert(name.substr(0, slash));
    }
  }
  fs.built_in_ = std::move(table);
  return fs;
}

Result<staticFile> fallbackFS::openBuiltIn(std::string_view name) const {
  // Built-in bytes have no file time, so the start of the process stands in. After a restart the
  // browser's older date no longer matches and the file is sent again.
  auto modified = [] { return ToTime(std::chrono::system_clock::from_time_t(render::processStart())); };
  if (built_in_) {
    if (auto it = built_in_->files.find(name); it != built_in_->files.end()) {
      const builtInTable::file& f = it->second;
      return staticFile{.size = static_cast<int64_t>(f.data.size()),
                        .modified = modified(),
                        .embedded = f.data,
                        .type = f.type,
                        .size_text = f.size_text};
    }
    // With the table present a miss is final; the look-up through assets below is for an fs made
    // without an index.
    if (name.empty() || built_in_->dirs.contains(name)) return staticFile{.dir = true};
    return Fail(kNotExist);
  }
  std::string path = name.empty() ? embed_ : embed_ + "/" + std::string(name);
  if (auto data = assets::Read(path)) {
    return staticFile{.size = static_cast<int64_t>(data->size()), .modified = modified(), .embedded = *data};
  }
  // A folder has no entry of its own here: it exists when some file's path begins with it.
  if (!assets::List(path + "/").empty()) return staticFile{.dir = true};
  return Fail(kNotExist);
}

Result<staticFile> fallbackFS::Open(std::string_view name) const {
  // Checked before either disk layer sees the name, since the name is joined to their folders.
  if (!cleanStaticName(name)) return Fail(kNotExist);
  // Only a layer that may hold the name is asked: the index spares the file
  // system the look-ups of names that live in the built-in tree alone.
  uint32_t may = index_ ? index_->mayHold(name) : ~uint32_t{0};
  // A set bit only says the layer may hold the name, so a failed open still falls through to the
  // next layer. Without an index all bits are set and both folders are tried.
  if (may & 1) {
    if (auto f = openOnDisk(stable_, name)) return std::move(*f);
  }
  if (may & 2) {
    if (auto f = openOnDisk(disk_, name)) return std::move(*f);
  }
  return openBuiltIn(name);
}

Result<std::vector<staticDirEntry>> fallbackFS::ReadDir(std::string_view name) const {
  if (!cleanStaticName(name)) return Fail(kNotExist);
  std::map<std::string, bool> merged;  // emplace keeps the earlier layer's entry
  bool any = readDirOnDisk(stable_, name, merged);
  // The call stands before "|| any" on purpose: the other way round, a hit in the stable folder
  // would skip this layer and lose its entries.
  any = readDirOnDisk(disk_, name, merged) || any;
  std::string dir = (name.empty() ? embed_ : embed_ + "/" + std::string(name)) + "/";
  auto files = assets::List(dir);
  for (const assets::File& f : files) {
    std::string_view rest = f.path.substr(dir.size());
    size_t slash = rest.find('/');
    // Only the part up to the first slash is an entry of this folder: "a/b.css" is listed as the
    // folder "a", and further files below it change nothing.
    merged.emplace(std::string(rest.substr(0, slash)), slash != std::string_view::npos);
  }
  // A folder that exists on disk but is empty is a valid, empty listing; only a name unknown to
  // all three layers fails.
  if (!any && files.empty()) return Fail(kNotExist);
  std::vector<staticDirEntry> out;
  for (auto& [n, d] : merged) out.push_back({n, d});
  return out;
}

fallbackFS newPublicFallbackFS(std::string_view disk_dir, std::string_view subtree,
                               std::optional<layerIndexOptions> index) {
  // A program built without the tree is a packaging fault, not a condition to serve around.
  if (assets::List(std::string(subtree) + "/").empty()) {
    logging::L().Errorf("static files: the built-in web tree has no {}: file does not exist", Quote(subtree));
    std::abort();
  }
  std::string data = paths::DataDir();
  // Appends the sub-tree one segment at a time: "public/x" adds "/public" and then "/x" to the
  // data folder.
  for (size_t start = 0; start <= subtree.size();) {
    size_t slash = subtree.find('/', start);
    data += "/" + std::string(subtree.substr(start, slash == std::string_view::npos ? std::string_view::npos
                                                                                   : slash - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  // The data folder is passed as the stable layer, so a file there takes precedence over the disk
  // folder and the built-in tree.
  if (index) return fallbackFS::Indexed(std::move(data), std::string(disk_dir), std::string(subtree), *index);
  return fallbackFS(data, std::string(disk_dir), std::string(subtree));
}

// A year of caching is given only to a complete or unchanged file under a versioned address. A
// 404, a 206 or a 416 stays no-cache even with a version, so that a passing failure is not kept.
std::string_view assetCacheRule(bool versioned, int status) {
  return versioned && (status == 200 || status == 304) ? "public, max-age=31536000, immutable" : "no-cache";
}

// Only the first call counts, and it must come before the wrapped writer sends the header. A rule
// the handler set itself is left in place.
void cacheHeaderWriter::decide(int status) {
  if (wrote_) return;
  wrote_ = true;
  if (!w_.header().Get("Cache-Control").empty()) return;
  w_.header().Set("Cache-Control", std::string(assetCacheRule(versioned_, status)));
}
void cacheHeaderWriter::WriteHeader(int status) {
  decide(status);
  w_.WriteHeader(status);
}
Status cacheHeaderWriter::Write(std::string_view data) {
  // A body written without a WriteHeader goes out as a 200, so the rule is chosen for that status;
  // after a WriteHeader this does nothing.
  decide(200);
  return w_.Write(data);
}
Status cacheHeaderWriter::Flush() {
  decide(200);
  return w_.Flush();
}
Status cacheHeaderWriter::WriteFile(int fd, int64_t offset, int64_t count) {
  decide(200);
  return w_.WriteFile(fd, offset, count);
}

http::Handler assetCacheControl(http::Handler next) {
  return [next = std::move(next)](http::ResponseWriter& w, http::Request& r) {
    // The writer lives on the stack for this one call, so next must not keep a reference to it.
    cacheHeaderWriter cw(w, versionedQuery(r));
    next(cw, r);
  };
}

void serveStaticFile(http::ResponseWriter& w, http::Request& r, const fallbackFS& fs, std::string_view name) {
  // The raw target is needed here: in the decoded path an escaped dot or slash looks like a plain
  // one.
  if (name.empty() || name.back() == '/' || encodedTrick(r.target())) return notFound(w, r);
  auto f = fs.Open(name);
  // Folders are never listed.
  if (!f || f->dir) return notFound(w, r);
  const std::string& modified = httpDateOf(f->modified);
  // The status first, so that every field, the cache rule's too, goes in in
  // key order and lands on the end of the header.
  int status = 200;
  ByteRange range{0, f->size};
  // The browser sends back the date it was given, so the text compare nearly always decides.
  if (std::string_view since_text = r.header().Get("If-Modified-Since"); !since_text.empty()) {
    auto since = since_text == modified ? std::optional<Time>(std::chrono::floor<std::chrono::seconds>(f->modified))
                                        : parseHTTPDate(since_text);
    // Compared in whole seconds, as HTTP dates carry no fractions; otherwise a file time with a
    // fraction would look newer than its own date.
    if (since && std::chrono::floor<std::chrono::seconds>(f->modified) <= *since) status = 304;
  }
  if (status == 200) {
    std::string_view range_header = r.header().Get("Range");
    // If-Range must repeat the date exactly. Anything else, an entity tag included, means the
    // browser's part may be of another file, and the whole file is sent.
    std::string_view if_range = range_header.empty() ? std::string_view() : r.header().Get("If-Range");
    if (!range_header.empty() && (if_range.empty() || if_range == modified)) {
      switch (parseRange(range_header, f->size, range)) {
        case RangeAsk::kNone:
          range = {0, f->size};
          break;
        case RangeAsk::kOne:
          status = 206;
          break;
        case RangeAsk::kUnsatisfiable:
          status = 416;
          break;
      }
    }
  }
  http::Header& h = w.header();
  // Asked before the header holds a field of its own.
  const bool rule_given = h.Has("Cache-Control");
  h.Set("Accept-Ranges", "bytes");
  if (!rule_given) h.Set("Cache-Control", std::string(assetCacheRule(versionedQuery(r), status)));
  auto describe = [&](std::string_view type) {
    h.Set("Content-Type", std::string(type));
    h.Set("Last-Modified", modified);
    h.Set("X-Content-Type-Options", "nosniff");
  };
  switch (status) {
    // A 304 has no body, so a Content-Type set earlier is removed and the range is not considered.
    case 304:
      h.Set("Last-Modified", modified);
      h.Set("X-Content-Type-Options", "nosniff");
      h.Del("Content-Type");
      w.WriteHeader(304);
      return;
    case 416:
      // The "*" form carries no range, only the real size, from which the client can ask again.
      h.Set("Content-Range", fmt::format("bytes */{}", f->size));
      describe("text/plain; charset=utf-8");
      w.WriteHeader(416);
      return;
    case 206:
      h.Set("Content-Length", std::to_string(range.length));
      // The end is inclusive: start 200 and length 100 of 1000 bytes give "bytes 200-299/1000".
      h.Set("Content-Range", fmt::format("bytes {}-{}/{}", range.start, range.start + range.length - 1, f->size));
      break;
    default:
      h.Set("Content-Length", f->size_text.empty() ? std::to_string(f->size) : std::string(f->size_text));
  }
  describe(f->type.empty() ? staticContentType(name) : f->type);
  w.WriteHeader(status);
  // HEAD stops after the header, so it reports the same length and type as a GET.
  if (r.method() == "HEAD") return;
  if (f->embedded) {
    w.Write(f->embedded->substr(static_cast<size_t>(range.start), static_cast<size_t>(range.length)))
        .Ignore("the client hung up; there is no one left to answer");
  } else {
    w.WriteFile(*f->fd, range.start, range.length).Ignore("the client hung up; there is no one left to answer");
  }
}

void registerStatic(auth::Router& router) {
  // Built once at registration and shared by all requests through the handler; a missing built-in
  // tree stops the program here and not at the first request.
  auto fs = std::make_shared<fallbackFS>(newPublicFallbackFS("web/public", "public", layerIndexOptions{}));
  // Every answer of serveStaticFile carries the cache rule already: the
  // route needs no writer of the rule around it.
  router.Handle(
      kPublicPrefix,
      [fs](http::ResponseWriter& w, http::Request& r) {
        serveStaticFile(w, r, *fs, std::string_view(r.path()).substr(kPublicPrefix.size()));
      },
      auth::kPublicRoute);
}

// --- Reload reasons -------------------------------------------------------------

namespace {

constexpr int kReloadLogCap = 30;
constexpr auto kReloadWindow = std::chrono::seconds(60);
// Tested after each read of up to 1024 bytes, so at most 3072 bytes are held before the report is
// refused.
constexpr int64_t kReloadBodyCap = 2048;

// The empty text is accepted because a report may leave the field out.
bool validNavType(std::string_view t) {
  return t.empty() || t == "navigate" || t == "reload" || t == "back_forward" || t == "prerender";
}

}  // namespace

// The narrow character set keeps line breaks, quotes and capitals out of the log line.
bool validReloadReason(std::string_view reason) {
  if (reason.empty() || reason.size() > 120) return false;
  for (char c : reason) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == ':' || c == '_' || c == '.' || c == '/' ||
              c == ' ' || c == '-';
    if (!ok) return false;
  }
  return true;
}

// The query and fragment are cut off before anything is checked or logged: "/menu?x=1#top" becomes
// "/menu". A leading "//" is refused because browsers read it as another host.
std::optional<std::string> cleanReloadPath(std::string_view path) {
  path = path.substr(0, path.find_first_of("?#"));
  if (!path.starts_with('/') || path.starts_with("//") || path.size() > 200) return std::nullopt;
  for (char c : path) {
    auto b = static_cast<unsigned char>(c);
    if (b < 32 || b > 126) return std::nullopt;
  }
  return std::string(path);
}

void reloadReasonRefuse(http::ResponseWriter& w, std::string_view message) {
  w.header().Set("Content-Type", "application/json");
  w.WriteHeader(400);
  w.Write(nlohmann::json{{"data", nullptr}, {"error", message}}.dump())
      .Ignore("the client hung up; there is no one left to answer");
}

// The window is held by a shared pointer, so copies of the handler count together. The time comes
// from now, which lets a caller supply its own clock.
http::Handler reloadReasonHandler(std::function<Time()> now) {
  struct Window {
    std::mutex mu;
    Time start{};
    int count = 0;
  };
  auto window = std::make_shared<Window>();
  return [window, now = std::move(now)](http::ResponseWriter& w, http::Request& r) {
    std::string body;
    bool too_big = false;
    std::array<char, 1024> buf;
    while (true) {
      // The end of the body and a failed read both end the loop; a body cut short is then left to
      // the JSON check.
      auto n = r.body().Read(buf);
      if (!n || *n == 0) break;
      body.append(buf.data(), *n);
      if (static_cast<int64_t>(body.size()) > kReloadBodyCap) {
        too_big = true;
        break;
      }
    }
    // Parsing with exceptions turned off yields a discarded value on bad input, which is not an
    // object and is refused with the rest.
    auto parsed = too_big ? nlohmann::json() : nlohmann::json::parse(body, nullptr, false);
    if (too_big || !parsed.is_object()) return reloadReasonRefuse(w, "invalid body");
    auto text = [&](const char* key) -> std::optional<std::string> {
      auto it = parsed.find(key);
      // A missing or null field reads as empty text, a field of another type as nullopt. Empty
      // text still fails the checks on reason and path, so only nav_type is optional.
      if (it == parsed.end() || it->is_null()) return std::string();
      if (!it->is_string()) return std::nullopt;
      return it->get<std::string>();
    };
    auto reason = text("reason"), path = text("path"), nav = text("nav_type");
    if (!reason || !path || !nav) return reloadReasonRefuse(w, "invalid body");
    if (!validReloadReason(*reason)) return reloadReasonRefuse(w, "invalid reason");
    auto clean = cleanReloadPath(*path);
    if (!clean) return reloadReasonRefuse(w, "invalid path");
    if (!validNavType(*nav)) return reloadReasonRefuse(w, "invalid nav_type");
    int count = 0;
    {
      std::lock_guard lock(window->mu);
      Time t = now();
      // A fixed window, opened by the first accepted report and not by the clock minute. The next
      // one opens with the first report that comes 60 seconds or more later.
      if (window->start == Time{} || t - window->start >= kReloadWindow) {
        window->start = t;
        window->count = 0;
      }
      count = ++window->count;
    }
    // Decided on the copied count, outside the lock, so logging doesn't hold up other reports.
    // Reports 1 to 30 are logged, the 31st logs the notice once, and later ones are dropped, yet
    // each is answered with 204.
    if (count <= kReloadLogCap) {
      logging::L().Infof("page reload: reason={} path={} nav={}", Quote(*reason), Quote(*clean), Quote(*nav));
    } else if (count == kReloadLogCap + 1) {
      logging::L().Infof("page reload: rate cap reached ({} per {}), dropping further reports until the window resets",
                         kReloadLogCap, "1m0s");
    }
    w.WriteHeader(204);
  };
}

void registerReloadReason(auth::Router& router) {
  router.Handle("POST /api/diag/reload-reason", reloadReasonHandler([] { return clock::Now(); }),
                {.board = auth::Board::kAction});
}

}  // namespace cv::pages
