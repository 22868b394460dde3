#pragma once
// Diagnostic mode: one opt-in support session per till, kept in settings so
// that it survives restarts, and the queue of its events. While a session is
// active, Emit records validated events in a buffer of 2,000 (the oldest go
// first, counted); Flush writes them as numbered batch files
// "<pending>/<session id>/%012d.json" (at most 500 events and 204,800 bytes
// each, 200 files over all sessions, events older than 15 minutes dropped and
// counted), every loss reported by a gap event at the head of the next batch.
//
// Thread-safety: the current session is one atomically replaced value; the
// buffer has its own lock, held only for short steps without files; Flush and
// Stop are serialised by the flush lock (taken before the buffer lock).
// Everything here may be called from any thread.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/time.h"
#include "internal/diagnostics/events.h"

namespace cv::diagnostics {

// The settings a session is kept in; the settings store serves as one.
class KV {
 public:
  virtual ~KV() = default;
  // The value, nothing when the key is missing.
  virtual Result<std::optional<std::string>> Get(const Context& ctx, std::string_view key) const = 0;
  virtual Status Set(const Context& ctx, std::string_view key, std::string_view value) const = 0;
};

struct Session {
  std::string ID;
  Time ActivatedAt;
};

// One batch file waiting for upload.
struct Batch {
  std::string SessionID;
  int64_t Seq = 0;
  std::string Path;
  std::vector<std::string> Events;  // each as recorded
};

// The folder batch files go under ("./data/diagnostics/pending" until set).
void SetPendingDir(std::string dir);
std::string PendingDir();

// Whether an id can name one folder of its own under the pending folder:
// letters, digits, ".", "_" and "-", and neither "." nor "..".
bool ValidSessionID(std::string_view id);

// Restores the stored session at boot.
Status LoadSession(const Context& ctx, const KV& kv);
// Starts a session with the id the cloud gave; a refused id writes nothing.
Status Activate(const Context& ctx, const KV& kv, std::string_view id, Time at);

struct Stopped {
  std::string ID;  // empty when no session was active
  int64_t Batches = 0;
  int64_t Events = 0;
  Status Err = Ok();  // the first settings write that failed
};
// Ends the active session ("stopped", "revoked" or "rejected") and discards
// its files and buffered events; always ends it, even when a write fails.
Stopped Stop(const Context& ctx, const KV& kv, std::string_view reason);
// The cloud's revocation of a session: the text to report back.
Result<std::string> Revoke(const Context& ctx, const KV& kv, std::string_view id);
// The manager's stop still to be reported: {"session_id", "status", "ended_at"}.
std::optional<std::vector<std::pair<std::string, std::string>>> StopReport(const Context& ctx, const KV& kv);
// The last end: its reason ("" when none) and time (zero when unknown).
std::pair<std::string, Time> EndedInfo(const Context& ctx, const KV& kv);

bool IsActive();
std::optional<Session> CurrentSession();

// Records an event while a session is active; refusals are dropped (DEBUG line).
void Emit(const Event& e);
// Writes the buffered events of the active session as batch files.
Status Flush(const Context& ctx, const KV& kv);
// Every batch file, by session id then number.
Result<std::vector<Batch>> Pending();
// Removes one listed batch file (and its folder once empty).
Status Discard(const Batch& b);
// Removes the folder of a session that is not the active one: batch files
// and events removed.
std::pair<int64_t, int64_t> drainSessionDir(std::string_view id);
// The active session's batch files and events waiting (files and buffer).
std::pair<int64_t, int64_t> PendingSummary();
// The active session's id and its newest 200 events, for an issue report.
std::pair<std::string, std::vector<std::string>> RecentForIssueReport();

// Forgets the session and the buffer (tests only).
void ResetForTest();

}  // namespace cv::diagnostics
