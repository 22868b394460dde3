// Item and category pictures follow the main till: on every pull tick this
// till copies what it lacks or what changed, through "<path>.sync-tmp" and a
// rename, and removes only what it copied itself, unchanged, missing from
// two complete listings an hour apart, never while a basket is busy and never
// when the main till's folder looks lost. Every path stays inside the
// scope's folder, and a file is kept only when it is a picture.

#include "internal/replication/assets.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <cstring>
#include <set>

#include "internal/base/percent.h"
#include "internal/base/text.h"
#include "internal/db/db.h"
#include "internal/logging/logger.h"

namespace cv::replication {

namespace fs = std::filesystem;

namespace {

// Guards held_scopes, which remembers for the whole process whether pruning of a scope was held
// last time, so that the warning comes once when a hold begins and not on every tick.
std::mutex held_mu;
std::map<std::string, bool> held_scopes;

// Reads the entry itself and not what a link points to; -1 when it cannot be read.
int64_t modSeconds(const fs::path& p) {
  struct stat st{};
  if (::lstat(p.c_str(), &st) != 0) return -1;
  return static_cast<int64_t>(st.st_mtime);
}

// Judges by the leading bytes alone, as PNG, JPEG or WebP. The length is tested before substr(8),
// which throws when the text is shorter than that.
bool isPicture(std::string_view head) {
  auto starts = [&](std::string_view m) { return head.substr(0, m.size()) == m; };
  return starts("\x89PNG\r\n\x1a\n") || starts("\xff\xd8\xff") ||
         (head.size() >= 12 && starts("RIFF") && head.substr(8, 4) == "WEBP");
}

std::optional<fs::path> realFolder(const fs::path& p) {
  std::error_code ec;
  auto r = fs::canonical(p, ec);
  if (ec) return std::nullopt;
  return r;
}

// The folder of file lies in root or below it, links resolved.
bool contains(const fs::path& root, const fs::path& file) {
  // The parent folder is resolved, not the file, which need not exist yet. The folder must exist,
  // or the answer is false. A linked folder that leads out of root gives a relative path starting
  // with "..", which is refused.
  auto r = realFolder(root), f = realFolder(file.parent_path());
  if (!r || !f) return false;
  auto rel = f->lexically_relative(*r);
  return !rel.empty() && !rel.is_absolute() && *rel.begin() != "..";
}

}  // namespace

std::optional<fs::path> safeAssetPath(const fs::path& root, std::string_view rel) {
  // The blank test must come first, since front() may not be called on an empty view. ".." is
  // refused anywhere, so "a..b.png" is turned down too.
  if (TrimSpace(rel).empty() || rel.find("..") != std::string_view::npos || rel.front() == '/' ||
      rel.find('\\') != std::string_view::npos || rel.find(':') != std::string_view::npos) {
    return std::nullopt;
  }
  for (unsigned char c : rel) {
    if (c < 0x20 || c == 0x7f) return std::nullopt;
  }
  // Works on the text only ("a/./b.png" becomes "a/b.png") and does not look at the disk; links
  // are left to contains.
  fs::path clean = fs::path(std::string(rel)).lexically_normal();
  if (clean.empty() || clean.is_absolute() || *clean.begin() == "..") return std::nullopt;
  return root / clean;
}

AssetListing ListAssets(const fs::path& root) {
  AssetListing out;
  std::error_code ec;
  if (!fs::exists(root, ec)) return out;
  std::vector<fs::path> files;
  fs::recursive_directory_iterator it(root, fs::directory_options::none, ec), end;
  if (ec) {
    out.complete = false;
    return out;
  }
  for (; it != end; it.increment(ec)) {
    if (ec) {
      out.complete = false;
      break;
    }
    if (!it->is_regular_file(ec) || it->is_symlink(ec)) continue;
    files.push_back(it->path());
  }
  std::sort(files.begin(), files.end());
  for (const auto& f : files) {
    // Temporary files of copies in progress are not pictures to pass on.
    if (f.native().ends_with(".sync-tmp")) continue;
    auto size = fs::file_size(f, ec);
    // A file whose size cannot be read makes the listing incomplete, which keeps a following till
    // from pruning by it.
    if (ec) {
      out.complete = false;
      continue;
    }
    if (size > kMaxAssetBytes) continue;
    out.entries.push_back({f.lexically_relative(root).generic_string(), static_cast<int64_t>(size), modSeconds(f)});
  }
  return out;
}

std::string AssetListingJSON(const AssetListing& l) {
  // An empty listing is sent as null and not as []; Sync reads both as no entries.
  nlohmann::json data = l.entries.empty() ? nlohmann::json(nullptr) : nlohmann::json::array();
  for (const auto& e : l.entries) {
    nlohmann::json j{{"path", e.path}, {"size", e.size}};
    if (e.mod != 0) j["mod"] = e.mod;
    data.push_back(j);
  }
  return nlohmann::json{{"complete", l.complete}, {"data", data}, {"error", nullptr}}.dump();
}

AssetCopier::AssetCopier(db::DB& db, std::string data_dir, std::function<bool()> busy, std::function<Time()> now)
    : db_(&db), data_dir_(std::move(data_dir)), busy_(std::move(busy)), now_(std::move(now)) {}

bool AssetCopier::store([[maybe_unused]] const Context& ctx, const fs::path& root, const fs::path& local,
                        const AssetEntry& e, const std::string& body) {
  // Checked before the disk is touched, so a body cut short or an error page is dropped. Sixteen
  // bytes are enough, as isPicture looks at no more than twelve.
  if (static_cast<int64_t>(body.size()) != e.size || !isPicture(body.substr(0, 16))) return false;
  std::error_code ec;
  fs::create_directories(local.parent_path(), ec);
  // Has to follow create_directories, because contains can only resolve a folder that exists.
  if (ec || !contains(root, local)) return false;
  const std::string tmp = local.native() + ".sync-tmp";
  // O_TRUNC reuses what a broken-off copy left behind; O_NOFOLLOW makes the open fail when a link
  // has taken the temporary name.
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) return false;
  bool ok = ::write(fd, body.data(), body.size()) == static_cast<ssize_t>(body.size());
  // close stands first so that the descriptor is closed even after a failed write; a failing close
  // also spoils the copy.
  ok = ::close(fd) == 0 && ok;
  if (ok && e.mod != 0) {
    // The copy gets the main till's time, which Sync compares on its next run. A failure here is
    // only logged, and the picture is kept.
    struct timespec times[2] = {{e.mod, 0}, {e.mod, 0}};
    if (::utimensat(AT_FDCWD, tmp.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0) {
      logging::L().Errorf("sync pull: stamp {} mtime: {}", local.parent_path().filename().string(), std::strerror(errno));
    }
  }
  if (ok) {
    // The rename swaps the file in one step: a reader sees the old picture or the whole new one,
    // never a part.
    fs::rename(tmp, local, ec);
    ok = !ec;
  }
  if (!ok) fs::remove(tmp, ec);
  return ok;
}

// Handles each scope in turn: fetch the list, copy what differs, then prune by the ledger. A call
// that gets no answer ends the run with false, while a bad status or an unreadable list only skips
// that scope.
bool AssetCopier::Sync(const Context& ctx, const fleet::PeerDo& peer, std::string_view base_url,
                       std::string_view bearer) {
  struct scope {
    const char* dir;
    const char* list;
    const char* file;
  };
  static const scope kScopes[] = {{"items", "/api/sync/assets", "/api/sync/assets/file"},
                                  {"categories", "/api/sync/assets/categories", "/api/sync/assets/categories/file"}};
  std::string base(base_url);
  if (base.ends_with('/')) base.pop_back();
  const Time now = now_();
  const int64_t now_s = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  const bool busy = busy_ && busy_();
  // At most 50 pictures are removed in one run, counted over both scopes together.
  int budget = 50, pruned = 0;
  syncstore::SyncAssetLedgerRepo ledger_repo;
  auto get = [&](const std::string& url) {
    netaccess::Request req;
    req.url = url;
    req.headers = {{"Authorization", "Bearer " + std::string(bearer)}};
    req.max_response_body = kMaxAssetBytes + 1;
    return peer(ctx, req);
  };
  for (const auto& sc : kScopes) {
    const fs::path root = fs::path(data_dir_) / "public" / "assets" / sc.dir;
    auto listed = get(base + sc.list);
    if (!listed) return false;
    if (listed->status != 200) continue;
    nlohmann::json j = nlohmann::json::parse(listed->body, nullptr, false);
    if (!j.is_object() || !j.contains("data")) continue;
    const bool complete = j.value("complete", false);
    std::vector<AssetEntry> entries;
    // value() throws on a field of the wrong type. The whole scope is then skipped, so a half-read
    // list cannot make pictures look missing.
    try {
      for (const auto& x : j["data"].is_array() ? j["data"] : nlohmann::json::array()) {
        entries.push_back({x.value("path", ""), x.value("size", int64_t{0}), x.value("mod", int64_t{0})});
      }
    } catch (const std::exception&) {
      continue;
    }
    auto ledger = ledger_repo.List(ctx, *db_, sc.dir);
    if (!ledger) logging::L().Errorf("sync pull: read {} asset ledger: {}", sc.dir, ledger.error());
    syncstore::SyncAssetLedgerBatch batch{.MissAt = now_s};
    // Notes the file as it now lies on disk, whether just fetched or already matching. The row is
    // written only when size or time differ or when earlier misses have to be cleared, so an
    // unchanged picture costs no write.
    auto record = [&](const fs::path& local, const std::string& rel) {
      if (!ledger) return;
      struct stat st{};
      if (::lstat(local.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return;
      syncstore::SyncAssetLedgerRow row{.Path = rel, .Size = static_cast<int64_t>(st.st_size),
                                        .Mod = static_cast<int64_t>(st.st_mtime)};
      auto it = ledger->find(rel);
      if (it == ledger->end() || it->second.Size != row.Size || it->second.Mod != row.Mod ||
          it->second.UnreferencedSince != 0 || it->second.Misses != 0) {
        batch.Record.push_back(row);
        (*ledger)[rel] = row;
      }
    };
    // Also called before the early return below, so that pictures already copied in this run are
    // on record.
    auto flush = [&] {
      if (auto st = ledger_repo.Apply(ctx, *db_, sc.dir, batch); !st) logging::L().Errorf("sync pull: {}", st.error());
      batch = {.MissAt = now_s};
    };
    std::set<std::string> names;
    int fetched = 0;
    for (const auto& e : entries) {
      // Entered before the checks: a picture that is refused or fails to download still counts as
      // listed and is not pruned.
      names.insert(e.path);
      auto local = safeAssetPath(root, e.path);
      if (!local || e.size < 0 || e.size > static_cast<int64_t>(kMaxAssetBytes)) continue;
      std::error_code ec;
      // Times may differ by two seconds: 1000 and 1002 match, 1003 is fetched again. When the list
      // gives no time, the size alone decides.
      bool same = fs::is_regular_file(*local, ec) && static_cast<int64_t>(fs::file_size(*local, ec)) == e.size &&
                  (e.mod == 0 || std::abs(modSeconds(*local) - e.mod) <= 2);
      if (!same) {
        auto f = get(base + sc.file + "?path=" + PercentEncode(e.path));
        if (!f) {
          flush();
          return false;
        }
        // One failed picture does not stop the rest; as it still differs, the next run tries it
        // again.
        if (f->status != 200 || !store(ctx, root, *local, e, f->body)) continue;
        ++fetched;
      }
      record(*local, e.path);
    }
    if (fetched > 0) logging::L().Infof("sync pull: {} {} image(s) fetched from the primary", fetched, sc.dir);
    if (complete && ledger) {
      int would = 0;
      for (const auto& [p, row] : *ledger) would += names.contains(p) ? 0 : 1;
      const size_t rows = ledger->size();
      // Held when the list names nothing, or when more than five and more than half of the rows
      // would go. With 12 rows, 7 missing hold the prune, while 6 do not, being exactly half.
      const bool hold = rows > 0 && (names.empty() || (would > 5 && would > static_cast<double>(rows) / 2));
      bool was = false;
      {
        std::lock_guard lk(held_mu);
        was = held_scopes[sc.dir];
        held_scopes[sc.dir] = hold;
      }
      const std::string problem = std::string("sync.asset_prune_held.") + sc.dir;
      if (hold && !was) {
        logging::L().WarnProblemf(problem,
                                  "sync pull: {} image prune held — the main till's list would remove {} of {} "
                                  "photo(s) this till downloaded (the main lists {}); check the main till's photo "
                                  "folder was not lost or restored empty. Nothing is deleted until the main lists "
                                  "them again or the difference is small",
                                  sc.dir, would, rows, names.size());
      } else if (!hold && was && logging::ResolveProblems(problem) > 0) {
        logging::L().Infof("sync pull: {} image prune resumed", sc.dir);
      }
      // While held, no misses are noted either, so a lost folder does not bring its pictures
      // closer to removal.
      if (!hold) {
        for (const auto& [p, row] : *ledger) {
          if (names.contains(p)) {
            // Reached with old misses when record did not run for the picture, for instance after
            // a failed download; being listed is enough to clear them.
            if (row.UnreferencedSince != 0 || row.Misses != 0) batch.Record.push_back({p, row.Size, row.Mod});
            continue;
          }
          // A picture first missed at second 10000 can go from second 13600 on, and only with a
          // miss already on its row.
          const bool due = row.Misses >= 1 && row.UnreferencedSince != 0 && now_s - row.UnreferencedSince >= 3600;
          // A busy basket or a spent budget only puts the removal off: the row stays and is looked
          // at again in a later run.
          if (!due || busy || budget == 0) {
            batch.Miss.push_back(p);
            continue;
          }
          auto local = safeAssetPath(root, p);
          struct stat st{};
          // The path no longer leads to a place inside the folder, so only the ledger row goes and
          // no file is touched.
          if (!local || !contains(root, *local)) {
            batch.Delete.push_back(p);
          } else if (::lstat(local->c_str(), &st) != 0) {
            // Only a file known to be gone loses its row; after another error the row stays for a
            // later try.
            if (errno == ENOENT) batch.Delete.push_back(p);
            else batch.Miss.push_back(p);
          } else if (!S_ISREG(st.st_mode) || st.st_size != row.Size || st.st_mtime != row.Mod) {
            batch.Delete.push_back(p);  // changed on this till: left alone
          } else if (std::error_code ec; !fs::remove(*local, ec) || ec) {
            logging::L().Errorf("sync pull: remove stale {} image: {}", sc.dir, ec.message());
            batch.Miss.push_back(p);
          } else {
            --budget;
            ++pruned;
            batch.Delete.push_back(p);
            // Clears folders left empty, from the picture's own upwards, and stops below root.
            // Removing a folder that still holds something fails, which ends the climb. The added
            // "x" makes contains resolve dir itself, since it looks at the parent.
            for (fs::path dir = local->parent_path(); dir != root && contains(root, dir / "x");
                 dir = dir.parent_path()) {
              if (!fs::remove(dir, ec) || ec) break;
            }
          }
        }
      }
    }
    // Reached after a held or incomplete listing too, so what was copied is still recorded.
    flush();
  }
  if (pruned > 0) logging::L().Infof("sync pull: {} image(s) the main till no longer has removed", pruned);
  return true;
}

}  // namespace cv::replication
