/*
 * Keeps issue reports on disk until they are delivered, one folder per report. Save writes the
 * media and then the metadata; Pending reads the folders back into Bundle values, and the Record
 * and Clear functions read the metadata, change it and replace the file. Discard and
 * PruneOlderThan delete whole folders. State shared between threads is the pending folder path
 * and, under a mutex, the sent-failure counts that could not be written to disk.
 */
#include "internal/issuereport/bundle.h"

#include <fcntl.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>

#include <nlohmann/json.hpp>

#include "internal/base/hex.h"
#include "internal/base/oserror.h"
#include "internal/base/read_file.h"
#include "internal/base/text.h"
#include "internal/buildinfo/buildinfo.h"
#include "internal/clock/clock.h"
#include "internal/diagnostics/session.h"
#include "internal/logging/logger.h"
#include "internal/logging/redact.h"
#include "internal/paths/pending_folder.h"

namespace cv::issuereport {

namespace fs = std::filesystem;
using ojson = nlohmann::ordered_json;

namespace {

// sent_mu guards sent_fail, which maps a bundle id to the latest count that "meta.json" does not
// hold. std::less<> lets the map be searched with a string_view without building a string first.
struct State {
  paths::PendingFolder pending{"./data/issue-reports/pending"};
  std::mutex sent_mu;
  std::map<std::string, int64_t, std::less<>> sent_fail;  // while the last rewrite failed
};
// Built on first use, which the language makes thread-safe, and never deleted, so threads still
// running at exit do not find it destroyed.
State& S() {
  static auto* s = new State();
  return *s;
}

Error InvalidID(std::string_view id) { return Errorf("issuereport: invalid bundle id {}", Quote(id)); }

// Makes a version 4 UUID from 16 random bytes: 32 hex digits cut 8-4-4-4-12 with four dashes give
// the 36 characters that ValidBundleID asks for.
Result<std::string> NewID() {
  unsigned char b[16];
  if (RAND_bytes(b, sizeof b) != 1) return Fail(Error("issuereport: no random source"));
  // The high four bits become 4, the UUID version, and the low four stay random: 0xab turns into
  // 0x4b.
  b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);
  // The top two bits become binary 10, the UUID variant: 0xff turns into 0xbf.
  b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);
  const std::string hex = HexEncode(std::span<const unsigned char>(b));
  return fmt::format("{}-{}-{}-{}-{}", hex.substr(0, 8), hex.substr(8, 4), hex.substr(12, 4), hex.substr(16, 4),
                     hex.substr(20));
}

// Writes straight to the final name, so a failure can leave a partial file behind; Save answers
// that by removing the whole folder.
Status WriteWhole(const fs::path& p, std::string_view data) {
  // The errno stays with the error, so the page can tell a full disk.
  auto failed = [&](std::string_view op, int err) {
    return Fail(Errorf("{} {}: {}", op, p.string(), std::strerror(err)).WithDetail(Errno{err}));
  };
  int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return failed("open", errno);
  for (size_t off = 0; off < data.size();) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    // A signal came before any byte was taken, so the same range is tried again.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // Read before close, which may overwrite errno. A write that returns 0 sets no errno, so it
      // is reported as a full disk.
      const int err = n < 0 ? errno : ENOSPC;
      ::close(fd);
      return failed("write", err);
    }
    // write may take less than it was offered: if 60 of 100 bytes go through, the next round
    // offers the remaining 40 from offset 60.
    off += static_cast<size_t>(n);
  }
  // Some file systems report a delayed write error only at close, so a failure here counts as a
  // failed write.
  if (::close(fd) != 0) return failed("close", errno);
  return Ok();
}

// The log problems remembered now, each message redacted once more.
std::string LogsNow() {
  ojson logs = ojson::array();
  for (const auto& p : logging::Recent()) {
    logs.push_back(ojson{{"At", FormatRFC3339Nano(p.At, 0)},
                         {"Level", p.Level},
                         {"Msg", logging::Redact(p.Msg)},
                         {"Key", p.Key},
                         {"Resolved", p.Resolved}});
  }
  return logs.dump();
}

// A missing or null key keeps the default of Meta, while a text or count of the wrong type throws
// inside and fails the whole decode. "logs" and "diagnostic_events" are more lenient: anything but
// an array is ignored.
Result<Meta> DecodeMeta(std::string_view data) {
  // With exceptions turned off by the last argument, malformed text gives a discarded value, which
  // the next line tests.
  ojson doc = ojson::parse(data, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return Fail(Error("not a JSON object"));
  Meta m;
  try {
    auto text = [&](const char* key, std::string& out) {
      if (auto it = doc.find(key); it != doc.end() && !it->is_null()) out = it->get<std::string>();
    };
    auto count = [&](const char* key, int64_t& out) {
      if (auto it = doc.find(key); it != doc.end() && !it->is_null()) out = it->get<int64_t>();
    };
    text("id", m.ID);
    text("note", m.Note);
    text("locale", m.Locale);
    text("app_version", m.AppVersion);
    std::string created;
    text("created_at", created);
    // Without a time CreatedAt stays at its default, which PruneOlderThan reads as "age unknown".
    if (!created.empty()) {
      auto t = ParseRFC3339(created);
      if (!t) return Fail(Errorf("created_at {} is not a time", Quote(created)));
      m.CreatedAt = t->time;
    }
    // Kept as JSON text, which EncodeMeta parses again on a rewrite.
    if (auto it = doc.find("logs"); it != doc.end() && it->is_array()) m.LogsJSON = it->dump();
    count("sent_fail_count", m.SentFailCount);
    count("upload_fail_count", m.UploadFailCount);
    text("upload_fail_reason", m.UploadFailReason);
    text("diagnostic_session_id", m.DiagnosticSessionID);
    if (auto it = doc.find("diagnostic_events"); it != doc.end() && it->is_array()) {
      for (const auto& e : *it) m.DiagnosticEvents.push_back(e.dump());
    }
  } catch (const nlohmann::json::exception& e) {
    return Fail(Error(e.what()));
  }
  return m;
}

// Joins the id to the current pending folder without checking it, so an id from outside has to
// pass ValidBundleID first.
fs::path BundleDir(std::string_view id) { return fs::path(PendingDir()) / std::string(id); }

// A missing "meta.json" is an error here, which is why ClearUploadFailure looks for the file
// before it calls this.
Result<Meta> ReadMeta(std::string_view id) {
  auto data = ReadFile((BundleDir(id) / "meta.json").native());
  if (!data) return Fail(Wrap(data.error(), fmt::format("issuereport: read meta for {}", id)));
  auto m = DecodeMeta(*data);
  if (!m) return Fail(Wrap(m.error(), fmt::format("issuereport: decode meta for {}", id)));
  return m;
}

// The whole file replaced, or the old one left as it was.
Status RewriteMeta(const Meta& m) {
  if (auto st = paths::ReplaceFile(BundleDir(m.ID).string(), "meta.json", EncodeMeta(m)); !st) {
    return Fail(Wrap(st.error(), fmt::format("issuereport: rewrite meta for {}", m.ID)));
  }
  return Ok();
}

// Gives INT_MAX for a name without a usable number, so such files sort after the numbered
// pictures.
int ImageNumber(const std::string& file) {
  std::string_view s = file;
  if (!s.starts_with("image-") || !s.ends_with(".png")) return INT_MAX;
  // Prefix and suffix cannot overlap, so the name has at least 10 characters and the subtraction
  // cannot wrap. "image-10.png" has 12, which leaves the two characters "10".
  s = s.substr(6, s.size() - 10);
  // Nine digits reach 999999999 at most, which fits an int; ten could overflow it.
  if (s.empty() || s.size() > 9) return INT_MAX;
  int n = 0;
  for (char c : s) {
    if (!IsDigit(c)) return INT_MAX;
    n = n * 10 + (c - '0');
  }
  return n;
}

}  // namespace

void SetPendingDir(std::string dir) { S().pending.Set(std::move(dir)); }

std::string PendingDir() { return S().pending.Get(); }

// Checks the shape only, not the version and variant digits that NewID sets. No slash or dot gets
// through, so an accepted id names a direct child of the pending folder.
bool ValidBundleID(std::string_view id) {
  if (id.size() != 36) return false;
  for (size_t i = 0; i < id.size(); ++i) {
    char c = id[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
      return false;
    }
  }
  return true;
}

// ordered_json keeps keys in the order they are assigned, so the order of these lines is the order
// in the file. Zero counts and empty optional texts are left out, and DecodeMeta gets them back
// from the defaults.
std::string EncodeMeta(const Meta& m) {
  ojson doc;
  doc["id"] = m.ID;
  doc["note"] = m.Note;
  doc["locale"] = m.Locale;
  if (!m.AppVersion.empty()) doc["app_version"] = m.AppVersion;
  doc["created_at"] = FormatRFC3339Nano(m.CreatedAt, 0);
  ojson logs = ojson::parse(m.LogsJSON, nullptr, false);
  // Text that is not a JSON array is replaced by an empty one, so "logs" is an array in every file
  // written.
  doc["logs"] = logs.is_array() ? logs : ojson::array();
  if (m.SentFailCount != 0) doc["sent_fail_count"] = m.SentFailCount;
  if (m.UploadFailCount != 0) doc["upload_fail_count"] = m.UploadFailCount;
  if (!m.UploadFailReason.empty()) doc["upload_fail_reason"] = m.UploadFailReason;
  if (!m.DiagnosticSessionID.empty()) doc["diagnostic_session_id"] = m.DiagnosticSessionID;
  if (!m.DiagnosticEvents.empty()) {
    ojson events = ojson::array();
    for (const auto& e : m.DiagnosticEvents) events.push_back(ojson::parse(e, nullptr, false));
    doc["diagnostic_events"] = std::move(events);
  }
  return doc.dump(2);
}

Result<std::string> Save(std::string_view note, std::string_view locale, std::string_view audio, std::string_view video,
                         const std::vector<std::string>& images) {
  // A recording counts as a description, but video and pictures do not. The test comes before any
  // folder is made, so a refusal leaves the disk untouched.
  if (TrimUnicodeSpace(note).empty() && audio.empty()) {
    return Fail(Error("issuereport: a description (typed note or voice recording) is required"));
  }
  auto id = NewID();
  if (!id) return Fail(id.error());
  fs::path dir = BundleDir(*id);
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return Fail(Errorf("issuereport: create bundle dir: {}", ec.message()).WithDetail(Errno{ec.value()}));
  // Sets the full mode even if the umask took bits away at creation; a failure here does not stop
  // the save.
  fs::permissions(dir, fs::perms(0755), ec);

  auto save = [&]() -> Status {
    if (!audio.empty()) {
      // An MP4 file has "ftyp" in bytes 4 to 7, after a four-byte box size, so at least 8 bytes
      // are needed to recognise it. Other or shorter audio gets the WebM name.
      bool mp4 = audio.size() >= 8 && audio.substr(4, 4) == "ftyp";
      if (auto st = WriteWhole(dir / (mp4 ? "audio.m4a" : "audio.webm"), audio); !st) {
        return Fail(Wrap(st.error(), "issuereport: write audio"));
      }
    }
    if (!video.empty()) {
      if (auto st = WriteWhole(dir / "video.webm", video); !st) return Fail(Wrap(st.error(), "issuereport: write video"));
    }
    for (size_t i = 0; i < images.size(); ++i) {
      // Numbers start at 0 and follow the caller's order, which Pending restores through
      // ImageNumber.
      std::string name = fmt::format("image-{}.png", i);
      if (auto st = WriteWhole(dir / name, images[i]); !st) {
        return Fail(Wrap(st.error(), fmt::format("issuereport: write {}", name)));
      }
    }
    Meta m;
    m.ID = *id;
    m.Note = std::string(note);
    m.Locale = std::string(locale);
    m.AppVersion = std::string(buildinfo::Version());
    m.CreatedAt = clock::Now();
    m.LogsJSON = LogsNow();
    auto [session, events] = diagnostics::RecentForIssueReport();
    m.DiagnosticSessionID = std::move(session);
    m.DiagnosticEvents = std::move(events);
    if (auto st = WriteWhole(dir / "meta.json", EncodeMeta(m)); !st) return Fail(Wrap(st.error(), "issuereport: write meta"));
    return Ok();
  };
  // One exit for every failed write, so the folder goes whichever file failed, and the caller gets
  // the write error, not the result of the removal.
  if (auto st = save(); !st) {
    fs::remove_all(dir, ec);
    return Fail(st.error());
  }
  return *id;
}

// An absent folder means no reports, while one that cannot be opened is an error. Foreign names
// and unreadable metadata are passed over one by one, so a damaged bundle does not hide the
// others.
Result<std::vector<Bundle>> Pending() {
  std::string root = PendingDir();
  std::error_code ec;
  if (!fs::exists(root, ec)) return std::vector<Bundle>{};
  fs::directory_iterator it(root, ec);
  if (ec) return Fail(Errorf("issuereport: list pending: {}", ec.message()));
  std::vector<Bundle> out;
  for (const auto& entry : it) {
    std::error_code e2;
    if (!entry.is_directory(e2)) continue;
    std::string id = entry.path().filename().string();
    if (!ValidBundleID(id)) continue;
    auto data = ReadFile((entry.path() / "meta.json").native());
    if (!data) continue;
    auto meta = DecodeMeta(*data);
    // A bundle whose metadata names another folder could not be discarded by its id.
    if (!meta || meta->ID != id) continue;
    Bundle b;
    b.Meta = std::move(*meta);
    b.Dir = entry.path().string();
    // The first name found wins, so "audio.webm" is taken when both exist.
    for (const char* name : {"audio.webm", "audio.m4a"}) {
      if (fs::exists(entry.path() / name, e2)) {
        b.AudioPath = (entry.path() / name).string();
        break;
      }
    }
    if (fs::exists(entry.path() / "video.webm", e2)) b.VideoPath = (entry.path() / "video.webm").string();
    // Directory order is not defined, and sorting by text would put "image-10.png" before
    // "image-2.png". Pairs compare by number first and by path when the numbers are equal.
    std::vector<std::pair<int, std::string>> images;
    for (const auto& f : fs::directory_iterator(entry.path(), e2)) {
      std::string name = f.path().filename().string();
      if (name.starts_with("image-") && name.ends_with(".png")) images.emplace_back(ImageNumber(name), f.path().string());
    }
    std::stable_sort(images.begin(), images.end());
    for (auto& [n, p] : images) b.ImagePaths.push_back(std::move(p));
    out.push_back(std::move(b));
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const Bundle& a, const Bundle& b) { return a.Meta.CreatedAt < b.Meta.CreatedAt; });
  return out;
}

// The removal is recursive, so the id check has to come first: an empty id would name the pending
// folder itself.
Status Discard(std::string_view id) {
  if (!ValidBundleID(id)) return Fail(InvalidID(id));
  std::error_code ec;
  fs::remove_all(BundleDir(id), ec);
  if (ec && ec != std::errc::no_such_file_or_directory) return Fail(Errorf("issuereport: discard {}: {}", id, ec.message()));
  return Ok();
}

// Considers every directory under the root, including those Pending skips, so the remains of
// interrupted saves go as well once they are old enough.
Result<Pruned> PruneOlderThan(Time cutoff) {
  std::string root = PendingDir();
  std::error_code ec;
  if (!fs::exists(root, ec)) return Pruned{};
  fs::directory_iterator it(root, ec);
  if (ec) return Fail(Errorf("issuereport: list pending: {}", ec.message()));
  Pruned out;
  for (const auto& entry : it) {
    std::error_code e2;
    if (!entry.is_directory(e2)) continue;
    Time created{};
    if (auto data = ReadFile((entry.path() / "meta.json").native())) {
      if (auto m = DecodeMeta(*data)) created = m->CreatedAt;
    }
    // Without a known creation time the folder's modification time is used. The default time is
    // 1970, so keeping it would delete a save that has not yet written its metadata.
    if (created == Time{}) {
      struct stat st {};
      if (::stat(entry.path().c_str(), &st) != 0) continue;
      created = Time(std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec));
    }
    // A bundle created exactly at the cutoff stays.
    if (created >= cutoff) continue;
    // Added up before the removal, as the sizes cannot be read afterwards, and added to the total
    // only if the removal succeeds.
    int64_t bytes = 0;
    for (auto f = fs::recursive_directory_iterator(entry.path(), e2); !e2 && f != fs::recursive_directory_iterator();
         f.increment(e2)) {
      std::error_code e3;
      if (f->is_regular_file(e3)) bytes += static_cast<int64_t>(f->file_size(e3));
    }
    std::error_code e4;
    fs::remove_all(entry.path(), e4);
    if (e4) continue;
    ++out.removed;
    out.bytes += bytes;
  }
  return out;
}

// Counts on from the larger of the stored and the remembered value. If the file says 2 and the
// rewrite fails, 3 is returned and remembered; the next call reads 2 again, takes 3 and returns 4,
// and a rewrite that works then stores 4 and drops the entry.
Result<int64_t> RecordSentFailure(std::string_view id) {
  if (!ValidBundleID(id)) return Fail(InvalidID(id));
  auto m = ReadMeta(id);
  if (!m) return Fail(m.error());
  int64_t count = m->SentFailCount;
  {
    std::lock_guard lock(S().sent_mu);
    if (auto it = S().sent_fail.find(id); it != S().sent_fail.end() && it->second > count) count = it->second;
  }
  m->SentFailCount = ++count;
  auto st = RewriteMeta(*m);
  std::lock_guard lock(S().sent_mu);
  if (st) {
    S().sent_fail.erase(std::string(id));
  } else {
    S().sent_fail[std::string(id)] = count;
  }
  return count;
}

// Unlike RecordSentFailure, a failed rewrite is returned as an error and the step is not
// remembered, so the next call counts from the old file again. The new reason replaces the
// previous one.
Result<int64_t> RecordUploadFailure(std::string_view id, std::string_view reason) {
  if (!ValidBundleID(id)) return Fail(InvalidID(id));
  auto m = ReadMeta(id);
  if (!m) return Fail(m.error());
  m->UploadFailCount++;
  m->UploadFailReason = std::string(reason);
  if (auto st = RewriteMeta(*m); !st) {
    return Fail(Wrap(st.error(), fmt::format("issuereport: persist upload-fail count for {}", id)));
  }
  return m->UploadFailCount;
}

// A bundle without "meta.json" or with nothing to clear succeeds without a write, so the file is
// replaced only when something changes.
Status ClearUploadFailure(std::string_view id) {
  if (!ValidBundleID(id)) return Fail(InvalidID(id));
  std::error_code ec;
  if (!fs::exists(BundleDir(id) / "meta.json", ec)) return Ok();
  auto m = ReadMeta(id);
  if (!m) return Fail(m.error());
  if (m->UploadFailCount == 0 && m->UploadFailReason.empty()) return Ok();
  m->UploadFailCount = 0;
  m->UploadFailReason.clear();
  if (auto st = RewriteMeta(*m); !st) {
    return Fail(Wrap(st.error(), fmt::format("issuereport: clear upload-fail state for {}", id)));
  }
  return Ok();
}

}  // namespace cv::issuereport
