// Plug-ins' icons from their version folders. A package is outside input: the
// path is walked one element at a time without following links, so neither
// ".." nor a link inside the package can reach another file of the till.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <filesystem>
#include <fmt/format.h>
#include <openssl/sha.h>

#include <regex>

#include "internal/auth/router.h"
#include "internal/base/hex.h"
#include "internal/base/text.h"
#include "internal/db/db.h"
#include "internal/pages/deps.h"
#include "internal/pages/static_files.h"
#include "internal/plugins/manager/plugin_manager.h"
#include "internal/pages/pluginscreens/plugin_views.h"
#include "internal/paths/paths.h"
#include "internal/plugins/manifest/manifest.h"
#include "platform/http/http.h"

namespace cv::pages::pluginscreens {

namespace {

// Doubles as the list of what may be served: a file whose ending is not here gets a 404. The
// endings are in lower case because iconType lowers the name's ending before it compares.
constexpr std::array<std::pair<std::string_view, std::string_view>, 7> kIconTypes = {{
    {".png", "image/png"},
    {".jpg", "image/jpeg"},
    {".jpeg", "image/jpeg"},
    {".webp", "image/webp"},
    {".gif", "image/gif"},
    {".ico", "image/x-icon"},
    {".svg", "image/svg+xml"},
}};

// Closes its descriptor at the end of the scope, which covers the many early returns of serveIcon;
// -1 stands for none.
struct FD {
  int fd = -1;
  ~FD() {
    if (fd >= 0) ::close(fd);
  }
};

// Looks for the dot in the last path element alone: "icons/Logo.PNG" gives ".png" and so
// "image/png", while "v1.2/readme" has no ending and gives an empty view. The result points into
// the constant table and may outlive the argument.
std::string_view iconType(std::string_view file) {
  size_t slash = file.find_last_of("/\\");
  std::string_view last = slash == std::string_view::npos ? file : file.substr(slash + 1);
  size_t dot = last.rfind('.');
  if (dot == std::string_view::npos) return {};
  std::string ext = ToLowerASCII(last.substr(dot));
  for (const auto& [e, type] : kIconTypes) {
    if (e == ext) return type;
  }
  return {};
}

// A missing database or a failed query counts as not installed. A version folder still on disk is
// not enough to have its icons served.
bool installedVersion(const Context& ctx, const Deps& deps, std::string_view plugin, std::string_view version) {
  if (!deps.Db) return false;
  auto n = deps.Db->QueryRow(ctx, "SELECT COUNT(*) FROM plugins WHERE id = ? AND version = ? AND install_state = 'installed'",
                              std::string(plugin), std::string(version))
               .Get<int64_t>();
  return n && *n > 0;
}

// Answers each refusal with the same 404. The ID and version are validated before they become part
// of a path, and the checks on the name come before the database and the disk are touched.
void serveIcon(const Deps& deps, http::ResponseWriter& w, http::Request& r) {
  auto missing = [&] { http::PlainError(w, "404 page not found", 404); };
  std::string plugin(r.PathValue("plugin")), version(r.PathValue("version")), file(r.PathValue("file"));
  if (file.empty() || !plugins::manifest::ValidatePluginID(plugin) || !plugins::manifest::ValidatePluginVersion(version)) {
    return missing();
  }
  std::string_view type = iconType(file);
  if (type.empty() || !installedVersion(r.context(), deps, plugin, version)) return missing();
  // Normalising turns "a/../b.png" into "b.png". In a relative path a ".." that is left can stand
  // only at the front, as in "../b.png", so the test of the first element is enough.
  std::filesystem::path rel = std::filesystem::path(file).lexically_normal();
  if (rel.empty() || rel.is_absolute() || *rel.begin() == "..") return missing();
  // O_NOFOLLOW covers just the last element of a path, here the version folder; the folders above
  // it belong to the till and are resolved as usual.
  FD dir{::open((std::filesystem::path(paths::Plugins()) / plugin / version).c_str(),
                O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)};
  if (dir.fd < 0) return missing();
  std::vector<std::string> parts;
  for (const auto& p : rel) parts.push_back(p.string());
  // A second descriptor for the walk, which closes its current one at each step, while dir closes
  // its own at the end. If dup fails, the first openat fails too and the answer is 404.
  FD cur{::dup(dir.fd)};
  for (size_t i = 0; i < parts.size(); ++i) {
    bool last = i + 1 == parts.size();
    // One openat for each element, since O_NOFOLLOW on the whole path would let links in the
    // middle through. For "icons/till.png", "icons" must open as a directory, and "till.png" is
    // then opened relative to it.
    int next = ::openat(cur.fd, parts[i].c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | (last ? 0 : O_DIRECTORY));
    if (next < 0) return missing();
    ::close(cur.fd);
    // The earlier descriptor was closed just above; cur now owns the new one, so each is closed
    // once.
    cur.fd = next;
  }
  struct stat st {};
  // Asks the open descriptor and not the path, so type and size are those of the file that is
  // read. A directory as the last element opens without error and is turned away here.
  if (::fstat(cur.fd, &st) != 0 || !S_ISREG(st.st_mode)) return missing();
  std::string body;
  body.resize(static_cast<size_t>(st.st_size));
  size_t got = 0;
  // read may return less than asked for, hence the loop. A file that shrank meanwhile ends it with
  // 0 and gives a 404 instead of a body with an unfilled tail; an empty file skips it and is
  // served empty.
  while (got < body.size()) {
    ssize_t n = ::read(cur.fd, body.data() + got, body.size() - got);
    if (n <= 0) return missing();
    got += static_cast<size_t>(n);
  }
  auto& h = w.header();
  h.Set("Content-Type", std::string(type));
  h.Set("X-Content-Type-Options", "nosniff");
  // An SVG opened by itself is a document: this keeps its scripts and outside loads from running,
  // but leaves its inline styles working.
  h.Set("Content-Security-Policy", "default-src 'none'; style-src 'unsafe-inline'; sandbox");
  w.WriteHeader(200);
  if (r.method() != "HEAD") w.Write(body).Ignore("the client hung up; there is no one left to answer");
}

// A Pm that is null or of another type, such as a test's fake, fails the cast and gives no fonts.
std::vector<FontFile> managerFonts(const Deps& deps) {
  std::vector<FontFile> out;
  if (auto pm = std::dynamic_pointer_cast<plugins::manager::PluginManager>(deps.Pm)) {
    for (auto& f : pm->BundleFonts()) out.push_back({f.PluginID, f.Version, f.File});
  }
  return out;
}

// This package's own look-up of the manager's bundled fonts; a test puts its
// own in its place (SetFontsLookup). Nothing outside fills it.
std::atomic<FontsLookup> g_fonts{managerFonts};

std::vector<FontFile> bundleFonts(const Deps& deps) { return g_fonts.load()(deps); }

}  // namespace

// Null puts the manager's look-up back, so g_fonts always holds something that can be called.
void SetFontsLookup(FontsLookup lookup) { g_fonts.store(lookup ? lookup : managerFonts); }

// Families are numbered by position from 1. Two fonts give two @font-face rules and a
// --cv-bundle-fonts of "cv-bundle-1","cv-bundle-2"; with none the variable is not defined and just
// the heading comment is left.
std::string bundleFontsCSS(const std::vector<FontFile>& fonts) {
  std::string css = "/* The language plug-ins' fonts, written anew for every request. */\n";
  std::string families;
  for (size_t i = 0; i < fonts.size(); ++i) {
    const auto& f = fonts[i];
    css += fmt::format(
        "@font-face{{font-family:\"cv-bundle-{}\";src:url(\"/plugin-fonts/{}/{}/{}\") format(\"woff2\");"
        "font-display:swap}}\n",
        i + 1, f.plugin, f.version, f.file);
    families += fmt::format("{}\"cv-bundle-{}\"", i ? "," : "", i + 1);
  }
  if (!fonts.empty()) css += ":root{--cv-bundle-fonts:" + families + "}\n";
  return css;
}

void registerPluginFonts(auth::Router& router, const Deps& deps) {
  router.Handle(
      "GET /plugin-fonts/bundle-fonts.css",
      [&deps](http::ResponseWriter& w, http::Request& r) {
        std::string css = bundleFontsCSS(bundleFonts(deps));
        // Tag made of the text itself: 16 hex digits of its SHA-256. With "no-cache" the browser
        // asks again before each reuse, so a changed font list shows at once and an unchanged one
        // costs a 304.
        const std::string etag = "\"" + SHA256Hex(css).substr(0, 16) + "\"";
        auto& h = w.header();
        h.Set("Content-Type", "text/css; charset=utf-8");
        h.Set("X-Content-Type-Options", "nosniff");
        h.Set("Cache-Control", "no-cache");
        h.Set("ETag", etag);
        if (r.header().Get("If-None-Match") == etag) {
          h.Del("Content-Type");
          return w.WriteHeader(304);
        }
        w.WriteHeader(200);
        if (r.method() != "HEAD") w.Write(css).Ignore("the client hung up; there is no one left to answer");
      },
      auth::kPublicRoute);
  router.Handle(
      "GET /plugin-fonts/{plugin}/{version}/{file}",
      [&deps](http::ResponseWriter& w, http::Request& r) {
        std::string plugin(r.PathValue("plugin")), version(r.PathValue("version")), file(r.PathValue("file"));
        bool listed = false;
        // A font must be in the current list; being on disk is not enough. The comparison is exact
        // in all three parts.
        for (const auto& f : bundleFonts(deps)) listed = listed || (f.plugin == plugin && f.version == version && f.file == file);
        // One letter or digit, up to 127 more characters, then ".woff2"; with no slash allowed,
        // the name stays inside the fonts folder. Static, so the pattern is compiled once.
        static const std::regex font_file("^[A-Za-z0-9][A-Za-z0-9._-]{0,127}\\.woff2$");
        if (!listed || !plugins::manifest::ValidatePluginID(plugin) || !plugins::manifest::ValidatePluginVersion(version) ||
            !std::regex_match(file, font_file)) {
          return http::PlainError(w, "404 page not found", 404);
        }
        std::string dir = (std::filesystem::path(paths::Plugins()) / plugin / version / "fonts").string();
        fallbackFS fs(dir, dir, "plugin-fonts/none");
        auto& h = w.header();
        h.Set("Content-Security-Policy", "default-src 'none'; sandbox");
        // Browsers fetch fonts with CORS, and a page sandboxed into an opaque origin counts as
        // foreign; without this header it could not use the font.
        h.Set("Access-Control-Allow-Origin", "*");
        serveStaticFile(w, r, fs, file);
      },
      auth::kPublicRoute);
}

void registerPluginIcons(auth::Router& router, const Deps& deps) {
  // The last part of the pattern takes the rest of the path, slashes included, so an icon may lie
  // in a subfolder; serveIcon splits it into its elements.
  router.Handle(
      "GET /plugin-icons/{plugin}/{version}/{file...}",
      [&deps](http::ResponseWriter& w, http::Request& r) { serveIcon(deps, w, r); }, auth::kPublicRoute);
}

}  // namespace cv::pages::pluginscreens
