/*
 * Carries one local backup at a time to the cloud, in rounds that may stop at almost any point and
 * go on later. Round decides whether to act, resumes a pending upload through finishUpload or has
 * startUpload make a new one: copy, seal, note as pending, then send. What links the rounds is
 * kept outside the object, in the settings and in the sealed file in the backups folder, so a
 * restarted process picks up where the last one stopped. Each result passes through record, which
 * sets when the next unforced round may try; succeed clears that again.
 */
#include "internal/offsite/uploader.h"

#include <dirent.h>
#include <fcntl.h>
#include <openssl/sha.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>

#include <nlohmann/json.hpp>

#include "internal/base/hex.h"
#include "internal/base/oserror.h"
#include "internal/base/text.h"
#include "internal/clock/clock.h"
#include "internal/db/backup_import.h"
#include "internal/db/backups.h"
#include "internal/db/db.h"
#include "internal/db/migrate.h"
#include "internal/diskspace/diskspace.h"
#include "internal/logging/logger.h"
#include "internal/paths/paths.h"
#include "internal/settings/settings_repo.h"

namespace cv::offsite {

// Tells record that there was no work: it counts neither as a failure nor as a success, so no wait
// is set.
const Error ErrNothingToUpload("nothing to upload");

namespace {

using ojson = nlohmann::ordered_json;
using namespace std::chrono_literals;

// The part size, 8 MiB, when the cloud names none.
constexpr int64_t kDefaultPart = 8 << 20;
// The least time from one success to the next unforced new upload. Resuming a pending upload does
// not wait for it.
constexpr auto kSpacing = 20h;
// A pending upload this old is dropped and a new one begun instead.
constexpr auto kStale = 24h;
constexpr auto kRefusalWait = 24h;
constexpr auto kProblemAfter = 48h;
// Indexed by the failures before this one: the first failure waits 15 minutes, the second 30, and
// the sixth and later ones 6 hours.
constexpr std::chrono::minutes kBackoff[] = {15min, 30min, 60min, 120min, 240min, 360min};

std::string sv(std::string_view s) { return std::string(s); }

// Blank or unreadable text gives no time, so a damaged setting acts like a missing one and holds
// no round back.
std::optional<Time> parseTime(std::string_view s) {
  auto p = ParseRFC3339(TrimSpace(s));
  if (!p) return std::nullopt;
  return p->time;
}

// The digits come out lowest first and are then reversed: 36 gives '0', then '1', and so "10". The
// loop tests at its end so that 0 still gives "0".
std::string base36(uint64_t v) {
  static constexpr char k[] = "0123456789abcdefghijklmnopqrstuvwxyz";
  std::string out;
  do {
    out += k[v % 36];
    v /= 36;
  } while (v);
  std::reverse(out.begin(), out.end());
  return out;
}

// Only a bare "offsite-*.cvbk" name in the backups folder: a name read from
// settings never steers a path anywhere else.
bool pendingNameOK(std::string_view n) {
  // The prefix has 8 characters and the suffix 5, so more than 13 means at least one between them.
  // A NUL is refused because the system calls would take the name as ending there.
  return n.size() > 13 && n.starts_with("offsite-") && n.ends_with(".cvbk") &&
         n.find_first_of("/\\") == std::string_view::npos && n.find('\0') == std::string_view::npos;
}

// Removes what earlier rounds left, except spare, the file of the pending upload. It must run
// under the round's lock and before a new copy is made, or it would delete files in use. An empty
// spare protects nothing.
void sweepTemp(const std::string& dir, const std::string& spare) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) return;
  while (dirent* e = ::readdir(d)) {
    std::string_view n = e->d_name;
    if (!n.starts_with("offsite-") || n == spare) continue;
    if (n.ends_with(".part") || n.ends_with(".part-journal") || n.ends_with(".cvbk")) {
      (void)::unlink(paths::Join({dir, n}).c_str());  // a leftover that stays is swept next time
    }
  }
  ::closedir(d);
}

// The sizes are kept with the upload because a resumed one must cut the file at the same offsets
// as before. parseMeta reads the same names.
ojson metaJSON(const Uploader::pendingMeta& m) {
  return {{"snapshot", m.snapshot},         {"taken_at", m.taken_at},
          {"part_max", m.part_max},         {"parts", m.parts},
          {"ciphertext_bytes", m.ciphertext_bytes}, {"plaintext_bytes", m.plaintext_bytes},
          {"started_at", m.started_at}};
}

// Never fails: text that is not a JSON object gives a default value, and a field that is missing
// or of the wrong type keeps its default. Round checks the result and drops an upload with 0
// parts.
Uploader::pendingMeta parseMeta(std::string_view text) {
  Uploader::pendingMeta m;
  auto j = nlohmann::json::parse(TrimSpace(text), nullptr, false);
  if (j.is_discarded() || !j.is_object()) return m;
  auto str = [&](const char* k, std::string& out) {
    if (j.contains(k) && j[k].is_string()) out = j[k].get<std::string>();
  };
  auto num = [&](const char* k, int64_t& out) {
    // An unsigned number beyond int64_t is passed over rather than converted; a negative one, say
    // -4, becomes 0.
    if (j.contains(k) && j[k].is_number_integer() && !(j[k].is_number_unsigned() && j[k].get<uint64_t>() > INT64_MAX)) {
      out = std::max<int64_t>(0, j[k].get<int64_t>());
    }
  };
  str("snapshot", m.snapshot);
  str("taken_at", m.taken_at);
  num("part_max", m.part_max);
  num("parts", m.parts);
  num("ciphertext_bytes", m.ciphertext_bytes);
  num("plaintext_bytes", m.plaintext_bytes);
  str("started_at", m.started_at);
  return m;
}

// Gives a finding of the till the form of a cloud answer, so that Round and classify treat both
// alike.
APIError apiError(int status, std::string code) {
  APIError a;
  a.Status = status;
  a.Code = std::move(code);
  return a;
}

// Removes a file (and, for the stripped copy, its journal) when the scope ends.
struct RemoveOnExit {
  // Clearing the path calls the removal off; startUpload does so once the sealed file is to stay.
  std::string path;
  bool journal = false;
  ~RemoveOnExit() {
    if (path.empty()) return;
    (void)::unlink(path.c_str());  // best effort: a stale copy is only disk
    if (journal) (void)::unlink((path + "-journal").c_str());  // and a journal without its copy is read by nothing
  }
};

}  // namespace

// The attached detail is what classify finds again to report "disk", even though the text says it
// too.
Error diskError::AsError() const {
  return Error(fmt::format("offsitebackup: not enough free disk (need {}, free {})", need, free)).WithDetail(*this);
}

// ---- settings over the database ----

Result<std::optional<std::string>> DBStore::Get(const Context& ctx, std::string_view key) {
  return settings::SettingsRepo(*db_).Get(ctx, *db_, key);
}
Status DBStore::Set(const Context& ctx, std::string_view key, std::string_view value) {
  return settings::SettingsRepo(*db_).Set(ctx, *db_, key, value);
}
Status DBStore::SetMany(const Context& ctx, const std::map<std::string, std::string>& values) {
  return settings::SettingsRepo(*db_).SetMany(ctx, *db_, values);
}
Status DBStore::Delete(const Context& ctx, std::string_view key) {
  return settings::SettingsRepo(*db_).Delete(ctx, *db_, key);
}

// ---- helpers ----

Time Uploader::now() const { return Now ? Now() : clock::Now(); }
void Uploader::sleep(const Context& ctx, std::chrono::nanoseconds d) const {
  if (Sleep) {
    Sleep(ctx, d);
  } else {
    (void)ctx.SleepFor(std::chrono::duration_cast<Context::Clock::duration>(d));  // an ended context is seen by the caller
  }
}
std::string Uploader::storeID() const { return StoreID ? TrimmedCopy(StoreID()) : std::string(); }
int Uploader::schemaVersion() const { return SchemaVersion ? SchemaVersion() : db::LatestMigrationVersion(); }
Result<uint64_t> Uploader::freeDisk(std::string_view path) const { return FreeDisk ? FreeDisk(path) : probeFree(path); }
// A failed read, a missing key and a blank value all give "", so callers treat a setting they
// cannot read as unset.
std::string Uploader::get(const Context& ctx, std::string_view key) {
  auto v = Settings->Get(ctx, key);
  return v && *v ? TrimmedCopy(**v) : std::string();
}

Result<uint64_t> probeFree(std::string_view path) {
  auto u = diskspace::Probe(path);
  if (!u) return Fail(u.error());
  return u->Free;
}

// Takes 36 characters with dashes at 8, 13, 18 and 23 and hex digits of either case elsewhere, 32
// digits for 16 bytes. startUpload puts the cloud's id into a file name, so this check also keeps
// separators and dots out of it.
std::optional<BackupID> parseUUID(std::string_view t) {
  if (t.size() != 36) return std::nullopt;
  BackupID id{};
  size_t n = 0;
  for (size_t i = 0; i < t.size(); ++i) {
    bool dash_here = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash_here != (t[i] == '-')) return std::nullopt;
    if (dash_here) continue;
    char c = t[i];
    int v = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
    if (v < 0) return std::nullopt;
    // An even digit sets the high half of a byte, the next one fills the low half: 'a' gives 0xa0,
    // then '7' makes it 0xa7.
    id[n / 2] = static_cast<unsigned char>(n % 2 ? id[n / 2] | v : v << 4);
    ++n;
  }
  return id;
}

// The short code that fail stores and logs. The order matters: a 503 with "not_enabled" has to be
// caught before the general rule, which would call it "server". A 404 comes out as "other", a 502
// as "server".
std::string classify(const Error& err) {
  if (As<diskError>(err)) return "disk";
  if (const APIError* a = AsAPIError(err)) {
    if (a->Status == 429) return "rate_limited";
    if (a->Status == 413) return "too_large";
    if (a->Status == 503 && a->Code == "not_enabled") return "not_enabled";
    return a->Status < 500 ? "other" : "server";
  }
  if (Is(err, errNetwork)) return "network";
  return "other";
}

// ---- the round ----

Status Uploader::Round(const Context& ctx, bool force) {
  // A second caller does not wait: while one round runs, another returns success at once without
  // doing anything.
  std::unique_lock lock(mu_, std::try_to_lock);
  if (!lock.owns_lock()) return Ok();
  // One time serves the whole round, so a success is dated from the round's start, however long
  // the sending took.
  const Time t = now();
  if (Gate && Gate(ctx, t) != GateState::GateOpen) return Ok();
  if (!force) {
    if (auto next = parseTime(get(ctx, keys::kNextAttemptAt)); next && t < *next) return Ok();
  }
  auto dir = db::BackupDir(DBPath);
  if (!dir) {
    fail(ctx, t, dir.error());
    return Ok();
  }
  std::string id = get(ctx, keys::kPendingID);
  std::string file = get(ctx, keys::kPendingFile);
  if (!file.empty() && !pendingNameOK(file)) {
    logging::L().Warnf("offsitebackup: dropping a pending upload with an unusable file name");
    // The bad name is tested again in there, so no file is touched; the three settings go.
    dropPending(ctx, *dir);
    id.clear();
    file.clear();
  }
  sweepTemp(*dir, file);
  if (!id.empty() && !file.empty()) {
    pendingMeta meta = parseMeta(get(ctx, keys::kPendingMeta));
    auto started = parseTime(meta.started_at);
    // An unreadable start time does not make the upload stale by itself; a missing file or 0 parts
    // does.
    bool stale = ::access(paths::Join({*dir, file}).c_str(), F_OK) != 0 || meta.parts == 0 ||
                 (started && t - *started >= kStale);
    if (!stale) {
      auto st = finishUpload(ctx, t, *dir, true, id, file, meta);
      const APIError* a = st ? nullptr : AsAPIError(st.error());
      // 404 and 410 mean that the cloud no longer has this upload, so it is dropped and a new one
      // may begin in the same round. Other errors are recorded and leave the upload pending for a
      // later round.
      if (!a || (a->Status != 404 && a->Status != 410)) {
        return record(ctx, t, st ? std::nullopt : std::optional<Error>(st.error()));
      }
    }
    dropPending(ctx, *dir);
  }
  if (!force) {
    // With a last success at 10:00, unforced rounds start nothing new until 06:00 the next day. A
    // forced round skips this, but startUpload still refuses the snapshot sent last.
    if (auto last = parseTime(get(ctx, keys::kLastSuccessAt)); last && t - *last < kSpacing) return Ok();
  }
  auto st = startUpload(ctx, t, *dir, get(ctx, keys::kLastSnapshot));
  return record(ctx, t, st ? std::nullopt : std::optional<Error>(st.error()));
}

// Makes the sealed file and hands it to finishUpload. Until the settings name it as pending, any
// error removes both the copy and the sealed file, and the next round starts from nothing.
Status Uploader::startUpload(const Context& ctx, Time t, const std::string& dir, const std::string& last) {
  auto list = db::ListBackupsAt(DBPath, t);
  if (!list) return Fail(list.error());
  const db::BackupInfo* pick = nullptr;
  for (const auto& b : *list) {
    // Takes the first entry in the list's order that has a known age and did not come from an
    // upload. If that one was sent last, no older one is tried.
    if (b.AgeKnown && !db::IsUploadedBackupName(b.Name)) {
      pick = &b;
      break;
    }
  }
  if (!pick || pick->Name == last) return Fail(ErrNothingToUpload);
  const std::string src = paths::Join({dir, pick->Name});

  auto key = ensureKey(ctx);
  if (!key) return Fail(key.error());

  // Copy and sealed file lie side by side for a while, so half as much again is asked for: a 200
  // MB backup needs 300 MB free. If the free space cannot be read, the upload goes on.
  if (auto free = freeDisk(dir)) {
    uint64_t need = static_cast<uint64_t>(std::max<int64_t>(0, pick->Size)) * 3 / 2;
    if (*free < need) return Fail(diskError{need, *free}.AsError());
  }

  // The name ends in ".part", so a copy left by a stopped process is found by sweepTemp.
  RemoveOnExit copy{paths::Join({dir, "offsite-" + base36(static_cast<uint64_t>(t.time_since_epoch().count())) + ".part"}),
                    true};
  auto strip = Strip ? Strip(src, copy.path) : db::StripCloudIdentityCopy(src, copy.path);
  if (!strip) return Fail(Errorw(fmt::format("prepare the copy: {}", strip.error()), {strip.error()}));
  // The stripped copy can differ in size from the backup, and it is the copy that gets sealed, so
  // its size is the one to report.
  struct stat st{};
  if (::stat(copy.path.c_str(), &st) != 0) return Fail(OSError("stat", copy.path, errno));
  const int64_t plain_size = static_cast<int64_t>(st.st_size);

  BeginRequest req{.snapshot_bytes = plain_size,
                   .taken_at = FormatRFC3339UTC(pick->EffectiveTime),
                   .app_version = AppVersion,
                   .schema_version = schemaVersion(),
                   .format = 1,
                   .dek_generation = key->generation,
                   .key_fingerprint = Fingerprint(key->key.span())};
  // Begin has to come before sealing, because the encryption key is derived from the backup id
  // that the cloud gives out.
  auto begun = Cloud->Begin(ctx, req);
  if (!begun) return Fail(begun.error());
  auto id = parseUUID(begun->backup_id);
  if (!id) return Fail(Error("the cloud sent an unusable backup id"));
  auto derived = DeriveKey(key->key.span(), storeID(), *id);
  // Cleared before the result is looked at, so the key leaves memory on the failing path as well.
  key->key.clear();
  if (!derived) return Fail(derived.error());

  const std::string file = "offsite-" + begun->backup_id + ".cvbk";
  const std::string sealed_path = paths::Join({dir, file});
  auto size = sealFile(copy.path, sealed_path, derived->span(), *id);
  derived->clear();
  if (!size) return Fail(Errorw(fmt::format("encrypt: {}", size.error()), {size.error()}));
  RemoveOnExit sealed{sealed_path};

  int64_t part_max = begun->part_max_bytes < 1 ? kDefaultPart : std::min(begun->part_max_bytes, kMaxPartBytes);
  // The part count is rounded up: 20 MiB in parts of 8 MiB makes 3, the last of 4 MiB.
  pendingMeta meta{.snapshot = pick->Name,
                   .taken_at = req.taken_at,
                   .part_max = part_max,
                   .parts = (*size + part_max - 1) / part_max,
                   .ciphertext_bytes = *size,
                   .plaintext_bytes = plain_size,
                   .started_at = FormatRFC3339UTC(t)};
  // Can be checked here at the earliest, as the sealed size is not known before; 0 or less sets no
  // limit.
  if (begun->max_bytes > 0 && begun->max_bytes < *size) return Fail(apiError(413, "too_large").AsError());
  // Written together and before the first part is sent, so that a stop during sending leaves a
  // later round all it needs to resume.
  auto recorded = Settings->SetMany(ctx, {{sv(keys::kPendingID), begun->backup_id},
                                          {sv(keys::kPendingFile), file},
                                          {sv(keys::kPendingMeta), metaJSON(meta).dump()}});
  if (!recorded) return Fail(recorded.error());
  sealed.path.clear();  // recorded as pending: it stays until the upload ends one way or another
  // Best effort: the sealed file is what is kept; the plain copy is only disk.
  (void)::unlink(copy.path.c_str());
  return finishUpload(ctx, t, dir, false, begun->backup_id, file, meta);
}

// Sends the parts the cloud lacks and then completes the upload. An error return leaves file and
// settings as they are, and the next round resumes from them. When resuming, the cloud is first
// asked which parts it holds; a fresh upload skips that.
Status Uploader::finishUpload(const Context& ctx, Time t, const std::string& dir, bool resuming, const std::string& id,
                              const std::string& file, const pendingMeta& meta) {
  const std::string path = paths::Join({dir, file});
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(OSError("open", path, errno));
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};

  // The part size may come from a stored setting, so it is brought into range before offsets are
  // computed from it.
  const int64_t part_max = std::clamp<int64_t>(meta.part_max, 1, kMaxPartBytes);
  std::map<int64_t, PartInfo> held;
  if (resuming) {
    auto status = Cloud->Status(ctx, id);
    if (!status) return Fail(status.error());
    // Reported as 410, which makes Round drop this upload and begin another.
    if (status->status == "deleted") return Fail(apiError(410, "expired").AsError());
    for (const auto& p : status->parts) {
      // A part this upload does not have means the cloud and the till disagree about the upload.
      if (p.n < 1 || p.n > meta.parts) return Fail(Error("offsitebackup: the cloud listed a part this upload does not have"));
      held[p.n] = p;
    }
  }
  std::string buf;
  for (int64_t n = 1; n <= meta.parts; ++n) {
    if (auto err = ctx.Err()) return Fail(*err);
    const int64_t off = (n - 1) * part_max;
    // For 20 MiB in parts of 8 MiB the offsets are 0, 8 and 16 MiB, and the last part is 4 MiB.
    // Stored counts that do not match the size end in 0 or less here.
    const int64_t size = std::min(part_max, meta.ciphertext_bytes - off);
    if (size <= 0) return Fail(Error("offsitebackup: the pending upload's sizes do not fit its file"));
    buf.resize(static_cast<size_t>(size));
    for (size_t done = 0; done < buf.size();) {
      // One read may bring less than asked for, so it goes on until the part is full; a signal
      // just repeats it.
      ssize_t got = ::pread(fd, buf.data() + done, buf.size() - done, off + static_cast<off_t>(done));
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) return Fail(OSError("read", path, errno));
      if (got == 0) return Fail(Errorf("read {}: the file ends before part {}", path, n));
      done += static_cast<size_t>(got);
    }
    std::string digest = SHA256Hex(buf);
    // A part is skipped when number, size and digest all agree; a part that differs is sent again.
    if (auto h = held.find(n); h != held.end() && h->second.sha256 == digest && h->second.bytes == size) continue;
    if (auto st = putPart(ctx, id, n, buf, digest); !st) return st;
  }
  auto done = Cloud->Complete(ctx, id, {.parts = meta.parts,
                                        .ciphertext_bytes = meta.ciphertext_bytes,
                                        .plaintext_bytes = meta.plaintext_bytes});
  if (!done) return Fail(done.error());
  succeed(ctx, t, meta.snapshot);
  return Ok();
}

// Up to three tries, with pauses of 2 s and 4 s between them. The context is checked after each
// pause, so a stop does not send once more.
Status Uploader::putPart(const Context& ctx, const std::string& id, int64_t n, std::string_view bytes,
                         const std::string& digest) {
  std::optional<Error> last;
  for (int attempt = 1; attempt <= 3; ++attempt) {
    if (attempt > 1) sleep(ctx, std::chrono::seconds(attempt == 2 ? 2 : 4));
    if (auto err = ctx.Err()) return Fail(*err);
    auto st = Cloud->PutPart(ctx, id, n, bytes, digest);
    if (st) return Ok();
    last = st.error();
    // Other 4xx answers would be the same for the same bytes, so they end the tries; 408, 429, 5xx
    // and network errors get another.
    if (const APIError* a = AsAPIError(st.error());
        a && a->Status >= 400 && a->Status <= 499 && a->Status != 408 && a->Status != 429) {
      break;
    }
  }
  return Fail(*last);
}

void Uploader::succeed(const Context& ctx, Time t, const std::string& snapshot) {
  std::string at = FormatRFC3339UTC(t);
  if (auto st = Settings->SetMany(
          ctx, {{sv(keys::kLastSuccessAt), at}, {sv(keys::kLastCopiedAt), at}, {sv(keys::kLastSnapshot), snapshot}});
      !st)
    logging::L().Warnf("offsite backup: note the upload: {}", st.error());  // the upload itself is done either way
  // Ends the failure streak: the next failure starts again at 15 minutes and with a new start
  // time.
  for (auto k : {keys::kLastError, keys::kLastErrorAt, keys::kFailingSince, keys::kNextAttemptAt, keys::kAttempts,
                 keys::kRefusedReason}) {
    if (auto st = Settings->Delete(ctx, k); !st) logging::L().Warnf("offsite backup: clear {}: {}", k, st.error());
  }
  auto dir = db::BackupDir(DBPath);
  if (dir) dropPending(ctx, *dir);
  logging::ResolveProblems(kProblemFailed);
}

// The file goes before the settings: after a stop in between, Round finds the file missing and
// drops the rest as stale.
void Uploader::dropPending(const Context& ctx, const std::string& dir) {
  std::string file = get(ctx, keys::kPendingFile);
  // Best effort: a pending file left behind is only disk.
  if (pendingNameOK(file)) (void)::unlink(paths::Join({dir, file}).c_str());
  for (auto k : {keys::kPendingID, keys::kPendingFile, keys::kPendingMeta}) {
    if (auto st = Settings->Delete(ctx, k); !st) logging::L().Warnf("offsite backup: clear {}: {}", k, st.error());
  }
}

// Turns the result of an upload into settings and reports success to the caller in all cases but
// one, an ended context.
Status Uploader::record(const Context& ctx, Time t, const std::optional<Error>& err) {
  if (!err || Is(*err, ErrNothingToUpload)) return Ok();
  // A stop of the till is not a failure of the upload: nothing is counted and no wait is set.
  if (auto cerr = ctx.Err()) return Fail(*cerr);
  const APIError* a = AsAPIError(*err);
  if (a && a->Code == "device_revoked" &&
      (a->Reason.empty() || a->Reason == "replaced" || a->Reason == "moved" || a->Reason == "removed")) {
    // Does not end the handling: the answer is still recorded below as a refusal or a failure.
    StoreLeft(ctx, storeID());
  }
  // A refusal sets a flat wait of 24 h and leaves the failure count and the streak alone. The
  // three key codes share one reason, "needs_link".
  if (a && a->Status == 409) {
    std::string reason = a->Code;
    if (reason == "key_mismatch" || reason == "key_required" || reason == "key_exists") reason = "needs_link";
    if (reason.empty()) reason = "other";
    if (auto st = Settings->SetMany(
            ctx, {{sv(keys::kRefusedReason), reason}, {sv(keys::kNextAttemptAt), FormatRFC3339UTC(t + kRefusalWait)}});
        !st)
      logging::L().Warnf("offsite backup: note the refusal: {}", st.error());
    logging::L().Infof("offsitebackup: the cloud refused the backup ({}); next try in 24 h", reason);
    return Ok();
  }
  fail(ctx, t, *err);
  return Ok();
}

void Uploader::fail(const Context& ctx, Time t, const Error& err) {
  const std::string code = classify(err);
  int64_t attempts = 0;
  std::string text = get(ctx, keys::kAttempts);
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), attempts);
  // The whole text must be a number from 0 up; blank, "3x" or a value out of range counts as no
  // failures.
  if (ec != std::errc() || p != text.data() + text.size() || attempts < 0) attempts = 0;
  attempts = std::min<int64_t>(attempts, 1'000'000);  // a count past any real streak; keeps the +1 below in range
  std::chrono::nanoseconds wait = kBackoff[std::min<int64_t>(attempts, std::size(kBackoff) - 1)];
  // The cloud may lengthen the wait but not shorten it: on a first failure 1 hour replaces the 15
  // minutes, 5 minutes does not. The cap of 365 days bounds what is added to t below.
  if (const APIError* a = AsAPIError(err); a && a->RetryAfter > wait) {
    wait = std::min<std::chrono::nanoseconds>(a->RetryAfter, std::chrono::hours(24 * 365));
  }
  // Keeps the time of the first failure through the streak; succeed is what clears it.
  Time since = parseTime(get(ctx, keys::kFailingSince)).value_or(t);
  if (auto st = Settings->SetMany(ctx, {{sv(keys::kLastError), code},
                                        {sv(keys::kLastErrorAt), FormatRFC3339UTC(t)},
                                        {sv(keys::kFailingSince), FormatRFC3339UTC(since)},
                                        {sv(keys::kAttempts), std::to_string(attempts + 1)},
                                        {sv(keys::kNextAttemptAt), FormatRFC3339UTC(t + wait)}});
      !st)
    logging::L().Warnf("offsite backup: note the failure: {}", st.error());
  logging::L().Warnf("offsitebackup: upload failed ({}); next try in {}", code, FormatDuration(wait));
  auto streak = t - since;
  // A full disk is raised at the first failure, other causes after 48 h. One open problem is
  // enough, so later failures add no second.
  if (code == "disk" || streak >= kProblemAfter) {
    if (logging::HasOpenProblem(kProblemFailed)) return;
    auto hours = std::chrono::round<std::chrono::hours>(streak);
    logging::L().WarnProblemf(kProblemFailed, "[Backup] off-site backup is failing ({}) for {}", code,
                              FormatDuration(hours));
  }
}

// Deletes the shop's key when a copy is known elsewhere, with the cloud or exported. Otherwise the
// key stays and a problem is raised, since the shop's sealed backups cannot be opened without it.
void Uploader::StoreLeft(const Context& ctx, std::string_view store_id) {
  const std::string store = TrimmedCopy(store_id);
  if (store.empty()) return;
  bool copy_elsewhere = get(ctx, keys::kCloudHoldsKey) == "1" || !get(ctx, keys::kKeyExportedAt).empty();
  if (copy_elsewhere) {
    Keys.DeleteForStore(store);
    return;
  }
  if (!Keys.Load(store)) return;
  logging::L().WarnProblemf(kProblemKeyOnlyHere,
                            "offsitebackup: this till no longer serves its shop but holds the only copy of the "
                            "backup key; keeping it");
}

// StoreLeft reads this mark before it deletes a key, so it has to go as soon as the cloud holds no
// copy; a stale "1" could cost the last one.
void Uploader::noteCloudCopy(const Context& ctx, bool held) {
  if (held) {
    if (auto st = Settings->Set(ctx, keys::kCloudHoldsKey, "1"); !st)
      logging::L().Warnf("offsite backup: note the cloud's key copy: {}", st.error());
  } else {
    if (auto st = Settings->Delete(ctx, keys::kCloudHoldsKey); !st)
      logging::L().Warnf("offsite backup: clear the cloud's key copy: {}", st.error());
  }
}

}  // namespace cv::offsite
