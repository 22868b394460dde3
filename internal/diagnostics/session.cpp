/*
 * Runs the process's one diagnostics session: events are buffered in memory, written in numbered
 * batch files to a folder named after the session, and listed or discarded from there. Activate or
 * LoadSession sets the session, Emit validates and buffers, and Flush moves the buffer to disk.
 * Stop ends the session and deletes what was waiting, and Revoke does so for a given id. The
 * session's state is also kept as keys in the KV store, so it survives a restart. Events that are
 * lost are counted, and the next Flush reports the count as a gap event.
 */
#include "internal/diagnostics/session.h"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <climits>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>

#include <nlohmann/json.hpp>

#include "internal/base/read_file.h"
#include "internal/base/text.h"
#include "internal/clock/clock.h"
#include "internal/logging/logger.h"
#include "internal/paths/pending_folder.h"

namespace cv::diagnostics {

namespace fs = std::filesystem;

namespace {

constexpr size_t kBufferLimit = 2000;
constexpr auto kMaxAge = std::chrono::minutes(15);
constexpr size_t kBatchEvents = 500;
// 204800 bytes is 200 KiB of event text, counting one separator for each event; the envelope
// around the events is not included.
constexpr size_t kBatchBytes = 204800;
constexpr size_t kMaxFiles = 200;
constexpr size_t kIssueReportEvents = 200;

constexpr std::string_view kActive = "diagnostics.active";
constexpr std::string_view kSessionID = "diagnostics.session_id";
constexpr std::string_view kActivatedAt = "diagnostics.activated_at";
constexpr std::string_view kNextSeq = "diagnostics.next_seq";
constexpr std::string_view kEndedReason = "diagnostics.ended_reason";
constexpr std::string_view kEndedAt = "diagnostics.ended_at";
constexpr std::string_view kStopReport = "diagnostics.stop_report";

struct ringEntry {
  std::string raw;
  Time at;
};

// buf_mu guards entries and dropped. flush_mu makes Flush and Stop exclude each other over their
// whole length, file work included. The session is an immutable object swapped atomically, so a
// reader that has loaded it keeps a consistent copy even if Stop runs meanwhile.
struct State {
  std::atomic<std::shared_ptr<const Session>> current;  // this package's own state, not a call
  std::mutex flush_mu;  // before buf_mu, never after
  std::mutex buf_mu;
  std::deque<ringEntry> entries;
  int64_t dropped = 0;
  paths::PendingFolder pending{"./data/diagnostics/pending"};
};

State& S() {
  // Allocated once and not freed, so code that still runs at process exit finds it alive.
  static auto* s = new State();
  return *s;
}

// Takes buf_mu itself, and the mutex is not recursive, so the caller must not hold it.
void AddDropped(int64_t n) {
  if (n <= 0) return;
  std::lock_guard lock(S().buf_mu);
  S().dropped += n;
}

// A missing key reads as empty; so does a read error where the caller says so.
Result<std::string> Read(const Context& ctx, const KV& kv, std::string_view key) {
  auto v = kv.Get(ctx, key);
  if (!v) return Fail(v.error());
  return v->value_or("");
}
std::string ReadOrEmpty(const Context& ctx, const KV& kv, std::string_view key) {
  auto v = Read(ctx, kv, key);
  return v ? std::string(TrimSpace(*v)) : std::string();
}

std::string StampUTC(Time t) { return FormatRFC3339UTC(t); }

// Hands out the stored number and stores the next one: with "7" stored it writes "8" and returns
// 7. The new value is stored before the number is used, so a batch that then fails to write leaves
// a hole in the numbering, not a number used twice.
Result<int64_t> NextSeq(const Context& ctx, const KV& kv) {
  auto v = Read(ctx, kv, kNextSeq);
  if (!v) return Fail(Wrap(v.error(), fmt::format("diagnostics: read {}", kNextSeq)));
  int64_t n = 0;
  std::string_view t = TrimSpace(*v);
  auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), n);
  // Empty, malformed, negative or partly numeric text starts again at 0. INT64_MAX does too,
  // because n + 1 would overflow.
  if (ec != std::errc() || end != t.data() + t.size() || n < 0 || n == INT64_MAX) n = 0;
  if (auto st = kv.Set(ctx, kNextSeq, std::to_string(n + 1)); !st) {
    return Fail(Wrap(st.error(), fmt::format("diagnostics: persist {}", kNextSeq)));
  }
  return n;
}

// Padded with zeros to twelve digits, so 7 becomes "000000000007.json" and names of that width
// sort by number.
std::string BatchName(int64_t seq) { return fmt::format("{:012d}.json", seq); }

// The seq of a batch file name, or nothing.
std::optional<int64_t> SeqOfName(std::string_view name) {
  // Twelve digits and the five characters of ".json" make 17; twelve digits cannot overflow an
  // int64_t.
  if (name.size() != 17 || !name.ends_with(".json")) return std::nullopt;
  int64_t n = 0;
  for (char c : name.substr(0, 12)) {
    if (!IsDigit(c)) return std::nullopt;
    n = n * 10 + (c - '0');
  }
  return n;
}

// The events are JSON text already and are joined as they are, so each must be one complete value.
// The id and the time go through the JSON library to be quoted and escaped.
std::string EncodeBatch(std::string_view id, int64_t seq, Time created, const std::vector<std::string>& events) {
  std::string out = fmt::format(R"({{"session_id":{},"seq":{},"created_at":{},"events":[)",
                                nlohmann::json(std::string(id)).dump(), seq,
                                nlohmann::json(FormatRFC3339Nano(created, 0)).dump());
  for (size_t i = 0; i < events.size(); ++i) {
    if (i) out += ',';
    out += events[i];
  }
  out += "]}";
  return out;
}

Status WriteBatch(const std::string& dir, std::string_view id, int64_t seq, const std::vector<std::string>& events,
                  Time created) {
  if (auto st = paths::ReplaceFile(dir, BatchName(seq), EncodeBatch(id, seq, created, events)); !st) {
    return Fail(Wrap(st.error(), fmt::format("diagnostics: write batch {}", seq)));
  }
  return Ok();
}

// Nothing comes back unless the text is a JSON object with a non-empty session_id. A missing
// events array gives an empty list instead, and a missing seq leaves *seq as the caller set it.
// Either pointer may be null when the caller wants just the events.
std::optional<std::vector<std::string>> DecodeEvents(const std::string& data, std::string* session, int64_t* seq) {
  auto doc = nlohmann::json::parse(data, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return std::nullopt;
  auto sid = doc.find("session_id");
  if (sid == doc.end() || !sid->is_string() || sid->get<std::string>().empty()) return std::nullopt;
  if (session) *session = sid->get<std::string>();
  if (auto s = doc.find("seq"); seq && s != doc.end() && s->is_number_integer()) *seq = s->get<int64_t>();
  std::vector<std::string> out;
  if (auto ev = doc.find("events"); ev != doc.end() && ev->is_array()) {
    for (const auto& e : *ev) out.push_back(e.dump());
  }
  return out;
}

// Removes the oldest batch files beyond the limit: the events they held.
int64_t EvictOverflow() {
  auto pending = Pending();
  if (!pending || pending->size() <= kMaxFiles) return 0;
  int64_t removed = 0;
  // With 203 readable batches the surplus is 3, taken from the front of Pending's order. A file
  // that cannot be removed adds nothing to the count.
  size_t surplus = pending->size() - kMaxFiles;
  for (size_t i = 0; i < surplus; ++i) {
    std::error_code ec;
    if (fs::remove((*pending)[i].Path, ec) && !ec) removed += static_cast<int64_t>((*pending)[i].Events.size());
  }
  return removed;
}

}  // namespace

void SetPendingDir(std::string dir) { S().pending.Set(std::move(dir)); }

std::string PendingDir() { return S().pending.Get(); }

// Allows ASCII letters, digits, dot, underscore and hyphen, so an id holds no path separator. "."
// and ".." are refused by name because they are made of allowed characters but lead to other
// folders.
bool ValidSessionID(std::string_view id) {
  if (id.empty() || id == "." || id == "..") return false;
  for (char c : id) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
              c == '-';
    if (!ok) return false;
  }
  return true;
}

// Restores the session at start. A failed read of the flag or the id is returned and leaves the
// current session untouched, while a flag other than "true" or a blank id clears it and counts as
// success.
Status LoadSession(const Context& ctx, const KV& kv) {
  auto active = Read(ctx, kv, kActive);
  if (!active) return Fail(Wrap(active.error(), fmt::format("diagnostics: read {}", kActive)));
  auto id = Read(ctx, kv, kSessionID);
  if (!id) return Fail(Wrap(id.error(), fmt::format("diagnostics: read {}", kSessionID)));
  std::string sid(TrimSpace(*id));
  if (*active != "true" || sid.empty()) {
    S().current.store(nullptr);
    return Ok();
  }
  // A stored id that cannot name its folder would let the queue write outside it.
  if (!ValidSessionID(sid)) {
    logging::L().Warnf("diagnostics: stored session id {} is not usable; no session restored", Quote(sid));
    S().current.store(nullptr);
    return Ok();
  }
  auto at = ParseRFC3339(ReadOrEmpty(ctx, kv, kActivatedAt));
  // A missing or unreadable activation time does not prevent the restore; the session then counts
  // as active from now.
  Time since = at ? at->time : clock::Now();
  S().current.store(std::make_shared<const Session>(Session{sid, since}));
  logging::L().Infof("diagnostics: session {} active since {} (restored at boot)", sid, StampUTC(since));
  return Ok();
}

Status Activate(const Context& ctx, const KV& kv, std::string_view raw_id, Time at) {
  std::string id(TrimSpace(raw_id));
  if (id.empty()) return Fail(Error("diagnostics: empty session id"));
  if (!ValidSessionID(id)) return Fail(Errorf("diagnostics: session id {} cannot name a folder", Quote(id)));
  // The active flag is written last: if an earlier write fails, the store does not yet mark the
  // new session as active, and the flag is then set to "false" in case an older "true" is still
  // there. The number sequence restarts at 0, and the previous ending and stop report are blanked.
  const std::pair<std::string_view, std::string> writes[] = {
      {kSessionID, id}, {kActivatedAt, StampUTC(at)}, {kNextSeq, "0"}, {kEndedReason, ""},
      {kEndedAt, ""},   {kStopReport, ""},            {kActive, "true"},
  };
  for (const auto& [key, value] : writes) {
    if (auto st = kv.Set(ctx, key, value); !st) {
      kv.Set(ctx, kActive, "false")
          .Ignore("the failed write is the error returned; this one only tries to leave the session off");
      return Fail(Wrap(st.error(), fmt::format("diagnostics: persist {}", key)));
    }
  }
  {
    // Entries and losses left from before must not be reported under the new session, so both go
    // before it is published.
    std::lock_guard lock(S().buf_mu);
    S().entries.clear();
    S().dropped = 0;
  }
  S().current.store(std::make_shared<const Session>(Session{id, at}));
  logging::L().Infof("diagnostics: session {} activated", id);
  return Ok();
}

Stopped Stop(const Context& ctx, const KV& kv, std::string_view reason) {
  // Held to the end, so a running Flush finishes before the folder is drained, and a later one
  // finds no session. Without it a batch could be written into a folder that has just been
  // deleted.
  std::lock_guard flush(S().flush_mu);
  Stopped out;
  // The exchange hands the session to one caller; a second Stop gets null and returns an empty
  // result.
  auto session = S().current.exchange(nullptr);
  if (!session) return out;
  size_t buffered = 0;
  {
    std::lock_guard lock(S().buf_mu);
    buffered = S().entries.size();
    S().entries.clear();
    S().dropped = 0;
  }
  auto [batches, events] = drainSessionDir(session->ID);
  std::vector<std::pair<std::string_view, std::string>> writes = {
      {kActive, "false"}, {kEndedReason, std::string(reason)}, {kEndedAt, StampUTC(clock::Now())}};
  // A stop report is left for the reason "stopped" but not for others, so a revoked session leaves
  // none for StopReport to find.
  if (reason == "stopped") writes.emplace_back(kStopReport, session->ID);
  for (const auto& [key, value] : writes) {
    // Keeps the first error and still tries the remaining keys, so one failed write does not keep
    // the others from being recorded.
    if (auto st = kv.Set(ctx, key, value); !st && out.Err) {
      out.Err = Fail(Wrap(st.error(), fmt::format("diagnostics: persist {}", key)));
    }
  }
  out.ID = session->ID;
  out.Batches = batches;
  out.Events = events + static_cast<int64_t>(buffered);
  logging::L().Infof("diagnostics: session {} ended ({}); discarded {} pending batches / {} events", out.ID, reason,
                     out.Batches, out.Events);
  return out;
}

// For the active session this is Stop with the reason "revoked"; for another id it just drains
// that id's folder and leaves the stored keys alone. An id without leftover batches is a success
// with its own message, so a repeated revoke does no harm.
Result<std::string> Revoke(const Context& ctx, const KV& kv, std::string_view raw_id) {
  std::string id(TrimSpace(raw_id));
  if (id.empty()) return Fail(Error("missing session_id"));
  if (!ValidSessionID(id)) return Fail(Errorf("diagnostics: session id {} cannot name a folder", Quote(id)));
  auto current = S().current.load();
  if (current && current->ID == id) {
    Stopped s = Stop(ctx, kv, "revoked");
    // By this point the session is gone from memory and its folder drained; the error concerns the
    // stored keys.
    if (!s.Err) return Fail(s.Err.error());
    return fmt::format("diagnostic session {} revoked; discarded {} pending batches", id, s.Batches);
  }
  auto [batches, events] = drainSessionDir(id);
  if (batches == 0) return fmt::format("diagnostic session {} was not active locally (already stopped)", id);
  return fmt::format("diagnostic session {} was not active locally; discarded {} leftover batches", id, batches);
}

// A failed read counts as no report, the same as a blank key. ended_at may come back empty.
std::optional<std::vector<std::pair<std::string, std::string>>> StopReport(const Context& ctx, const KV& kv) {
  auto report = Read(ctx, kv, kStopReport);
  if (!report || TrimSpace(*report).empty()) return std::nullopt;
  return std::vector<std::pair<std::string, std::string>>{
      {"session_id", std::string(TrimSpace(*report))},
      {"status", "stopped"},
      {"ended_at", ReadOrEmpty(ctx, kv, kEndedAt)},
  };
}

// An end time that is missing or cannot be parsed comes back as a default Time.
std::pair<std::string, Time> EndedInfo(const Context& ctx, const KV& kv) {
  std::string reason = ReadOrEmpty(ctx, kv, kEndedReason);
  auto at = ParseRFC3339(ReadOrEmpty(ctx, kv, kEndedAt));
  return {reason, at ? at->time : Time{}};
}

bool IsActive() { return S().current.load() != nullptr; }

std::optional<Session> CurrentSession() {
  auto s = S().current.load();
  if (!s) return std::nullopt;
  return *s;
}

// Gives the caller no result: a refused or unencodable event is logged at debug level and not
// counted as dropped. Checking and encoding are done before the lock is taken, so it is held just
// for the buffer change.
void Emit(const Event& e) {
  if (!IsActive()) return;
  if (auto st = validate(e); !st) {
    logging::L().Debugf("diagnostics: event refused: {}", st.error());
    return;
  }
  Time now = clock::Now();
  auto raw = marshal(e, now);
  if (!raw) {
    logging::L().Debugf("diagnostics: event not encodable: {}", raw.error());
    return;
  }
  std::lock_guard lock(S().buf_mu);
  if (S().entries.size() >= kBufferLimit) {
    // At the limit of 2000 this removes 2000 - 1999 = 1 entry, the oldest, which makes room for
    // the new one and adds 1 to the dropped count.
    size_t remove = S().entries.size() - (kBufferLimit - 1);
    S().entries.erase(S().entries.begin(), S().entries.begin() + static_cast<ptrdiff_t>(remove));
    S().dropped += static_cast<int64_t>(remove);
  }
  S().entries.push_back({std::move(*raw), now});
}

Status Flush(const Context& ctx, const KV& kv) {
  std::lock_guard flush(S().flush_mu);
  auto session = S().current.load();
  if (!session) return Ok();
  Time now = clock::Now();
  std::vector<std::string> events;
  int64_t dropped = 0;
  {
    std::lock_guard lock(S().buf_mu);
    for (auto& e : S().entries) {
      // An entry exactly 15 minutes old is kept; an older one is counted as dropped and not
      // written.
      if (now - e.at > kMaxAge) {
        ++S().dropped;
      } else {
        events.push_back(std::move(e.raw));
      }
    }
    dropped = S().dropped;
    // The buffer is emptied before any file work, so Emit does not wait for the disk. Events that
    // cannot be stored later are counted as dropped, not put back.
    S().entries.clear();
    S().dropped = 0;
  }
  if (dropped > 0) {
    // The gap goes first because the losses it counts came before the events that follow. It is
    // written even when no event is left, so losses alone still produce a batch.
    if (auto gap = marshal(Gap{dropped}, now)) events.insert(events.begin(), std::move(*gap));
  }
  if (events.empty()) return Ok();

  std::string dir = PendingDir() + "/" + session->ID;
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) {
    AddDropped(static_cast<int64_t>(events.size()));
    return Fail(Errorf("diagnostics: create pending dir: {}", ec.message()));
  }
  std::vector<std::pair<size_t, size_t>> batches;  // [first, last)
  for (size_t i = 0; i < events.size();) {
    size_t j = i, bytes = 0;
    while (j < events.size()) {
      size_t next = bytes + events[j].size() + 1;
      // The j > i test lets the first event into a batch whatever its size; without it an event
      // over the byte limit would never be placed and the loop would not end. Events of 1023 bytes
      // count as 1024, so 200 of them fill 204800 exactly, and 500 make batches of 200, 200 and
      // 100.
      if (j > i && (j - i >= kBatchEvents || next > kBatchBytes)) break;
      bytes = next;
      ++j;
    }
    batches.emplace_back(i, j);
    i = j;
  }
  for (size_t b = 0; b < batches.size(); ++b) {
    // Counts from the first event of the failed batch to the end, because the batches after it are
    // not tried either. Those already written stay on disk.
    auto lost = [&] { AddDropped(static_cast<int64_t>(events.size() - batches[b].first)); };
    auto seq = NextSeq(ctx, kv);
    if (!seq) {
      lost();
      return Fail(seq.error());
    }
    std::vector<std::string> slice(events.begin() + static_cast<ptrdiff_t>(batches[b].first),
                                   events.begin() + static_cast<ptrdiff_t>(batches[b].second));
    if (auto st = WriteBatch(dir, session->ID, *seq, slice, now); !st) {
      lost();
      return st;
    }
  }
  // Eviction comes after the writes, so the new files count towards the limit; what it removes
  // shows up in the next flush's gap.
  AddDropped(EvictOverflow());
  return Ok();
}

// Reads every batch from disk on each call. A missing root is an empty queue, while one that
// cannot be listed is an error; folders and files that cannot be read or do not fit are skipped,
// so one bad file does not hide the rest.
Result<std::vector<Batch>> Pending() {
  std::string root = PendingDir();
  std::error_code ec;
  if (!fs::exists(root, ec)) return std::vector<Batch>{};
  fs::directory_iterator it(root, ec);
  if (ec) return Fail(Errorf("diagnostics: list pending: {}", ec.message()));
  std::vector<Batch> out;
  for (const auto& folder : it) {
    std::error_code e2;
    if (!folder.is_directory(e2)) continue;
    std::string sid = folder.path().filename().string();
    if (!ValidSessionID(sid)) continue;
    fs::directory_iterator files(folder.path(), e2);
    if (e2) continue;
    for (const auto& f : files) {
      std::error_code e3;
      if (f.is_directory(e3) || f.path().extension() != ".json") continue;
      auto data = ReadFile(f.path().native());
      if (!data) continue;
      Batch b;
      auto events = DecodeEvents(*data, &b.SessionID, &b.Seq);
      // A file that names another session than its folder could not be
      // discarded safely: it is left alone.
      if (!events || b.SessionID != sid || SeqOfName(f.path().filename().string()) != b.Seq) continue;
      b.Path = f.path().string();
      b.Events = std::move(*events);
      out.push_back(std::move(b));
    }
  }
  // EvictOverflow and RecentForIssueReport depend on this order: by session id, then by number
  // within a session.
  std::stable_sort(out.begin(), out.end(), [](const Batch& a, const Batch& b) {
    if (a.SessionID != b.SessionID) return a.SessionID < b.SessionID;
    return a.Seq < b.Seq;
  });
  return out;
}

Status Discard(const Batch& b) {
  // The batch must be one file of one session folder under the pending
  // folder, named by its number.
  if (!ValidSessionID(b.SessionID)) return Fail(Errorf("diagnostics: invalid session id {}", Quote(b.SessionID)));
  fs::path dir = fs::path(PendingDir()) / b.SessionID;
  // The path is rebuilt from the session and the number and must equal the given one, so an
  // altered Path cannot get another file deleted.
  if (b.Seq < 0 || fs::path(b.Path) != dir / BatchName(b.Seq)) {
    return Fail(Errorf("diagnostics: batch path {} is not the batch's own", Quote(b.Path)));
  }
  std::error_code ec;
  fs::remove(b.Path, ec);
  // A file that is already gone counts as discarded, so the call can be repeated.
  if (ec && ec != std::errc::no_such_file_or_directory) return Fail(Errorf("diagnostics: discard batch: {}", ec.message()));
  // Removing a folder that still holds other batches fails, and that error is ignored on purpose.
  fs::remove(dir, ec);  // only when empty
  return Ok();
}

// Deletes the whole folder and returns (batches, events). A .json file that cannot be read or
// decoded still counts as a batch but adds no events. An invalid id or a missing folder gives (0,
// 0), and a failed removal is just logged.
std::pair<int64_t, int64_t> drainSessionDir(std::string_view id) {
  if (!ValidSessionID(id)) return {0, 0};
  fs::path dir = fs::path(PendingDir()) / std::string(id);
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return {0, 0};
  int64_t batches = 0, events = 0;
  for (const auto& f : it) {
    std::error_code e2;
    if (f.is_directory(e2) || f.path().extension() != ".json") continue;
    ++batches;
    if (auto data = ReadFile(f.path().native())) {
      if (auto ev = DecodeEvents(*data, nullptr, nullptr)) events += static_cast<int64_t>(ev->size());
    }
  }
  fs::remove_all(dir, ec);
  if (ec) logging::L().Warnf("diagnostics: drain session {}: {}", id, ec.message());
  return {batches, events};
}

// The batch count covers files on disk; the event count adds those still in the buffer. Both are 0
// without a session, even if other sessions' batches remain.
std::pair<int64_t, int64_t> PendingSummary() {
  auto session = S().current.load();
  if (!session) return {0, 0};
  int64_t batches = 0, events = 0;
  if (auto pending = Pending()) {
    for (const auto& b : *pending) {
      if (b.SessionID != session->ID) continue;
      ++batches;
      events += static_cast<int64_t>(b.Events.size());
    }
  }
  std::lock_guard lock(S().buf_mu);
  return {batches, events + static_cast<int64_t>(S().entries.size())};
}

std::pair<std::string, std::vector<std::string>> RecentForIssueReport() {
  auto session = S().current.load();
  if (!session) return {};
  std::vector<std::string> out;
  if (auto pending = Pending()) {
    const Batch* newest = nullptr;
    for (const auto& b : *pending) {
      // The order is ascending, so the last match is the session's highest number.
      if (b.SessionID == session->ID) newest = &b;  // sorted by number
    }
    if (newest) out = newest->Events;
  }
  {
    std::lock_guard lock(S().buf_mu);
    for (const auto& e : S().entries) out.push_back(e.raw);
  }
  // Keeps the latest 200: a batch of 150 and 120 buffered events make 270, and the first 70 are
  // cut. Batches before the newest are not consulted.
  if (out.size() > kIssueReportEvents) out.erase(out.begin(), out.end() - kIssueReportEvents);
  return {session->ID, std::move(out)};
}

// Clears the memory state; the pending folder, its files and the stored keys are left as they are.
void ResetForTest() {
  S().current.store(nullptr);
  std::lock_guard lock(S().buf_mu);
  S().entries.clear();
  S().dropped = 0;
}

}  // namespace cv::diagnostics
