/*
 * Turns the body of a plug-in view's post into decoded values and staged files. readPluginViewForm
 * chooses by content type: a plain body is parsed whole, a multipart one is walked part by part,
 * with values gathered under one byte budget and files sniffed, spooled to disk and exchanged for
 * a handle. A file belongs first to its SpooledFile, then to the upload registry, whose handle the
 * caller must release once the post is returned; if reading fails midway, the handles staged so
 * far are released here. Both ways end in the same decoding, and refusals are turned into a status
 * by pluginViewFormFailStatus.
 */
#include "internal/pages/pluginscreens/plugin_uploads.h"

#include <fcntl.h>
#include <unicode/uchar.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <set>

#include "internal/base/text.h"
#include "internal/l10n/currency.h"
#include "internal/logging/logger.h"
#include "internal/pluginreg/entry_views_repo.h"
#include "internal/pluginview/document.h"
#include "internal/wasmrt/uploads.h"
#include "platform/http/http.h"
#include "platform/http/mime.h"
#include "platform/http/multipart.h"

namespace cv::pages::pluginscreens {

const Error ErrUploadsFull("plugin already holds its maximum of staged uploads");
const Error ErrUploadNotStaged("could not stage the upload");

namespace {

constexpr int64_t kMaxPlainPost = 65536;
constexpr int64_t kMaxValues = 65536;
constexpr int64_t kMiB = 1048576;
constexpr int kMaxFiles = 4;
constexpr size_t kSniffBytes = 512;

pluginview::FormValues valuesOf(const http::Values& v) {
  pluginview::FormValues out;
  for (const auto& [k, vals] : v.map()) out[k] = vals;
  return out;
}

Result<pluginview::Post> decoded(pluginview::FormValues values) {
  auto cur = l10n::ActiveCurrency();
  return pluginview::DecodePost(std::move(values), cur.Decimals, cur.Code);
}

// Neither member set means a file input left empty; too_large alone means the post goes on and the
// field is reported as invalid.
struct staged {
  std::optional<PluginUpload> upload;
  bool too_large = false;
};

Result<staged> stagePluginUploadPart(http::Reader& part, const std::string& field, const std::string& filename,
                                     int64_t limit, int& files, std::set<std::string>& seen,
                                     const pluginreg::PageEntryRow& entry) {
  if (!pluginview::ValidFieldName(field)) return Fail(Errorf("file field \"{}\" is not a field name", field));
  // The first bytes serve three ends: spotting an empty input, sniffing the type, and starting the
  // temporary file, since the part is read forward only.
  auto head = readUpTo(part, kSniffBytes);
  if (!head) return Fail(Wrap(head.error(), "read upload"));
  // Browsers send an unfilled file input as a part without name or bytes. It must leave before the
  // checks below, or an untouched form would fail on an entry that takes no files.
  if (head->empty() && filename.empty()) return staged{};
  if (entry.UploadMaxMB <= 0) {
    return Fail(Errorf("file field \"{}\" posted to an entry without config.upload_max_mb", field));
  }
  // Counted before spooling, so a file found too large still uses up its field and one of the four
  // places.
  if (!seen.insert(field).second) return Fail(Errorf("file field \"{}\" posted twice", field));
  if (++files > kMaxFiles) return Fail(Errorf("more than {} files in one post", kMaxFiles));
  auto file = spoolPart(part, *head, limit, "plugin view upload", entry.PluginID);
  if (!file) {
    if (Is(file.error(), http::ErrBodyTooLarge)) return Fail(Wrap(file.error(), "post body too large"));
    if (Is(file.error(), ErrUploadNotStaged)) return Fail(file.error());
    return Fail(Wrap(file.error(), "read upload"));
  }
  SpooledFile& f = **file;
  // f still owns its path here and in the next failure, so its destructor deletes the file.
  if (f.size > limit) return staged{.too_large = true};
  auto handle = wasmrt::StageUpload(entry.PluginID, f.path);
  if (!handle) return Fail(ErrUploadsFull);
  f.path.clear();  // the registry's now
  return staged{PluginUpload{field, *handle, uploadFilename(filename), f.size, http::DetectContentType(*head)}};
}

Result<PluginPost> readMultipart(http::Request& r, const pluginreg::PageEntryRow& entry) {
  const int64_t per_file = entry.UploadMaxMB * kMiB;
  // Room for four full files plus 131072 bytes; with UploadMaxMB 5 that is 20971520 + 131072 =
  // 21102592. The 4 repeats kMaxFiles, so the two have to change together.
  r.LimitBody(4 * per_file + 131072);
  auto reader = http::NewMultipartReader(r.header().Get("Content-Type"), r.body());
  if (!reader) return Fail(Wrap(reader.error(), "read multipart"));
  PluginPost out;
  // Failure at a later part would strand the handles staged so far; this gives them back on each
  // early return. It refers to out.uploads and is declared after out, so it runs while the list
  // still exists.
  struct releaseOnFailure {
    const std::string& plugin;
    std::vector<PluginUpload>& uploads;
    bool keep = false;
    ~releaseOnFailure() {
      if (!keep) releasePluginUploads(plugin, uploads);
    }
  } guard{entry.PluginID, out.uploads};
  pluginview::FormValues values;
  int64_t counted = 0;
  int files = 0;
  std::set<std::string> seen;
  std::vector<std::string> too_large;
  for (;;) {
    auto next = (*reader)->NextPart();
    if (!next) return Fail(Wrap(next.error(), "read multipart"));
    if (!*next) break;
    http::MultipartReader::Part& part = **next;
    std::string name = part.FormName();
    if (auto file = partFileName(part.header().Get("Content-Disposition"))) {
      auto st = stagePluginUploadPart(part, name, *file, per_file, files, seen, entry);
      if (!st) return Fail(st.error());
      if (st->too_large) too_large.push_back(name);
      if (st->upload) out.uploads.push_back(std::move(*st->upload));
      continue;  // the next part skips what is left of this one
    }
    // One byte beyond the remaining budget is asked for, so an overrun shows: with 65000 counted,
    // up to 537 bytes are read and the 537th breaks the cap.
    auto value = readUpTo(part, static_cast<size_t>(kMaxValues + 1 - counted));
    if (!value) return Fail(Wrap(value.error(), "read form field"));
    counted += static_cast<int64_t>(name.size() + value->size());
    if (counted > kMaxValues) return Fail(Errorf("form exceeds {} bytes", kMaxValues));
    values[name].push_back(std::move(*value));
  }
  auto post = decoded(std::move(values));
  if (!post) return Fail(post.error());
  out.post = std::move(*post);
  // Fields with too large files join those DecodePost found invalid, so the plug-in is told
  // instead of the post failing.
  out.post.invalid.insert(out.post.invalid.end(), too_large.begin(), too_large.end());
  std::sort(out.post.invalid.begin(), out.post.invalid.end());
  std::sort(out.uploads.begin(), out.uploads.end(), [](const auto& a, const auto& b) { return a.field < b.field; });
  guard.keep = true;
  return out;
}

}  // namespace

SpooledFile::~SpooledFile() {
  if (!path.empty()) ::unlink(path.c_str());
}

Result<std::string> readUpTo(http::Reader& part, size_t n) {
  std::string out;
  char buf[8192];
  while (out.size() < n) {
    // Never asks past n, so the rest of the part is left for spoolPart.
    auto got = part.Read(std::span<char>(buf, std::min(sizeof buf, n - out.size())));
    if (!got) return Fail(got.error());
    if (*got == 0) break;
    out.append(buf, *got);
  }
  return out;
}

Result<std::unique_ptr<SpooledFile>> spoolPart(http::Reader& part, std::string_view head, int64_t limit,
                                               std::string_view what, const std::string& plugin) {
  auto out = std::make_unique<SpooledFile>();
  std::string path = (std::filesystem::temp_directory_path() / "cv-view-upload-XXXXXX.upload").string();
  // The 7 is the length of ".upload", which mkostemps must keep while it fills in the X's.
  int fd = mkostemps(path.data(), 7, O_CLOEXEC);  // owner-only (0600)
  if (fd < 0) {
    logging::L().Errorf("{} {}: create temp file: {}", what, plugin, std::strerror(errno));
    return Fail(ErrUploadNotStaged);
  }
  out->path = path;
  std::optional<Error> write_err;
  auto put = [&](std::string_view b) {
    while (!b.empty() && !write_err) {
      ssize_t n = ::write(fd, b.data(), b.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) write_err = Error(std::strerror(errno));
      else b.remove_prefix(static_cast<size_t>(n));
    }
  };
  put(head);
  out->size = static_cast<int64_t>(head.size());
  char buf[65536];
  std::optional<Error> read_err;
  // Stops one byte past the limit: with limit 100 and a head of 60, at most 41 more are read, and
  // size 101 tells the caller.
  while (!write_err && out->size <= limit) {
    auto got = part.Read(std::span<char>(buf, static_cast<size_t>(std::min<int64_t>(sizeof buf, limit + 1 - out->size))));
    if (!got) {
      read_err = got.error();
      break;
    }
    if (*got == 0) break;
    put(std::string_view(buf, *got));
    out->size += static_cast<int64_t>(*got);
  }
  // Closed before the error checks so that no path leaks the descriptor; a failing close counts as
  // a failed write, since some file systems report write errors there.
  const bool closed = ::close(fd) == 0;
  if (read_err) return Fail(*read_err);
  if (write_err || !closed) {
    logging::L().Errorf("{} {}: stage: write={} close={}", what, plugin, write_err ? write_err->message() : "<nil>",
                        closed ? "<nil>" : std::strerror(errno));
    return Fail(ErrUploadNotStaged);
  }
  return out;
}

bool isMultipartForm(const http::Request& r) {
  auto mt = http::ParseMediaType(r.header().Get("Content-Type"));
  return mt && mt->type == "multipart/form-data";
}

std::optional<std::string> partFileName(std::string_view disposition) {
  auto mt = http::ParseMediaType(disposition);
  if (!mt) return std::nullopt;
  auto it = mt->params.find("filename");
  if (it == mt->params.end()) return std::nullopt;
  return it->second;
}

std::string uploadFilename(std::string_view raw) {
  if (auto cut = raw.find_last_of("/\\"); cut != std::string_view::npos) raw.remove_prefix(cut + 1);
  std::string out;
  for (size_t i = 0; i < raw.size();) {
    // DecodeRune moves i forward, also for bytes it cannot decode, so continue skips just the bad
    // piece.
    char32_t c = DecodeRune(raw, i);
    if (c == kInvalidRune || c < 0x20 || (c >= 0x7f && c <= 0x9f) || u_charType(static_cast<UChar32>(c)) == U_FORMAT_CHAR) {
      continue;
    }
    std::string one;
    AppendRune(one, c);
    // Tested per whole character: 254 bytes plus a two-byte one makes 256, so the name ends at
    // 254.
    if (out.size() + one.size() > 255) break;
    out += one;
  }
  return out;
}

int pluginViewFormFailStatus(const Error& err) {
  if (Is(err, ErrUploadsFull)) return 429;
  if (Is(err, ErrUploadNotStaged)) return 503;
  return 400;
}

void releasePluginUploads(const std::string& plugin, const std::vector<PluginUpload>& uploads) {
  if (!uploads.empty()) wasmrt::ReleaseUploads(plugin, uploadHandles(uploads));
}

std::vector<std::string> uploadHandles(const std::vector<PluginUpload>& uploads) {
  std::vector<std::string> out;
  for (const auto& u : uploads) out.push_back(u.handle);
  return out;
}

Result<PluginPost> readPluginViewForm(http::Request& r, const pluginreg::PageEntryRow& entry) {
  if (isMultipartForm(r)) return readMultipart(r, entry);
  // The cap has to be in place before ParseForm reads the body.
  r.LimitBody(kMaxPlainPost);
  if (auto st = r.ParseForm(); !st) return Fail(Wrap(st.error(), "read form"));
  auto post = decoded(valuesOf(r.post_form()));
  if (!post) return Fail(post.error());
  return PluginPost{std::move(*post), {}};
}

}  // namespace cv::pages::pluginscreens
