#pragma once
// Long plug-in jobs: an ask that may run to the plug-in's long-call limit
// (at most 300 s) in the background while the screen polls it once a second.
//
// The caller starts a job with startPluginJob and answers the screen at once
// with the job id (it travels as "_job"). Each poll reads the job with
// PluginJobs().poll, passing its own plug-in id and route (never values taken
// from the request). A finished job is handed out by the first consuming poll
// and then forgotten; a running job nobody polls for 15 s is cancelled; a
// finished result nobody fetches is dropped 30 s after it finished.
//
// Caps: 2 running jobs a plug-in, 7 in all, 4 unfetched results a plug-in
// (the oldest dropped). A start beyond a running cap answers
// ErrPluginJobsBusy, tested by identity (Is).

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "internal/agentaction/agentaction.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/pluginview/document.h"
#include "internal/pluginview/view.h"

namespace cv::pluginreg {
struct PageEntryRow;
}
namespace cv::pages {
struct Deps;
}
namespace cv::http {
class Request;
}

namespace cv::pages::pluginjobs {

// "plugin already runs its maximum number of jobs"
extern const Error ErrPluginJobsBusy;

enum class pluginJobState { kRunning = 0, kDone = 1, kFailed = 2 };

// The conversation a chat action carried, for the poll answers.
struct pluginChatInterim {
  std::vector<pluginview::HistoryTurn> turns;
  std::string question, action;
};

// What a poll reads of a job.
struct pluginJobRead {
  bool found = false;
  pluginJobState state = pluginJobState::kRunning;
  int pct = -1;         // -1 until the plug-in reports one
  std::string key;      // the last progress message key of the plug-in's own bundle
  std::optional<pluginview::Document> doc;
  std::string redirect;
  bool unchanged = false;  // a consuming poll of a running job whose progress was shown already
  std::optional<pluginChatInterim> chat;
};

class pluginJobRegistry {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr size_t kPerPlugin = 2, kTotal = 7, kUnfetched = 4;
  static constexpr std::chrono::seconds kUnpolledTTL{15}, kResultTTL{30};

  Result<std::string> reserve(const std::string& plugin, const std::string& route, CancelFunc cancel);
  void attachChat(const std::string& id, std::optional<pluginChatInterim> chat);
  void progress(const std::string& id, int pct, const std::string& key);
  void finish(const std::string& id, std::optional<pluginview::Document> doc, std::string redirect,
              std::optional<Error> err);
  void drop(const std::string& id);
  // True when the job's task should stop: the job is gone, or it ran
  // unpolled too long and was cancelled and removed.
  bool abandon(const std::string& id);
  std::optional<std::string> owner(const std::string& id, const std::string& route);
  int cancelRunning(const std::string& plugin, const std::string& route);
  // Cancels and removes every running job (the server stopping).
  int cancelAll();
  // consume: false for a HEAD poll (counts as a poll, takes nothing).
  pluginJobRead poll(const std::string& id, const std::string& plugin, const std::string& route, bool consume);

  // The job tasks and their asks still running.
  void taskStarted();
  void taskEnded();
  // Waits until no job task runs; false when ctx ended first.
  bool Wait(const Context& ctx);

  // Tests move time on.
  void SetNowForTest(std::function<Clock::time_point()> now);
  size_t SizeForTest();

 private:
  struct pluginJob {
    std::string id, pluginID, route;
    pluginJobState state = pluginJobState::kRunning;
    int pct = -1;
    std::string key;
    std::optional<pluginview::Document> doc;
    std::string redirect;
    Clock::time_point lastPoll, finishedAt;
    bool shown = true;
    int shownPct = -1;
    std::string shownKey;
    CancelFunc cancel;
    std::optional<pluginChatInterim> chat;
  };
  Clock::time_point now() const;
  void expireLocked();  // the result timers: finished jobs past kResultTTL
  void capUnfetchedLocked(const std::string& plugin);

  std::mutex mu_;
  std::map<std::string, pluginJob> jobs_;
  std::function<Clock::time_point()> now_;
  int tasks_ = 0;
  std::condition_variable_any idle_;
};

// The one registry of the process.
pluginJobRegistry& PluginJobs();

// The final answer of a job, before the registry records it.
using pluginJobDone = std::function<void(const std::string& id, const std::optional<pluginview::Document>& doc,
                                         const std::string& redirect, const std::optional<Error>& err)>;

// Starts event as a long job of entry's plug-in (entry.PluginID) owned by
// entry.Route. params is a JSON object, the event's payload ("job_id" is
// added); when it holds "turns" the poll answers draw that conversation.
// uploads are the staged upload tokens the job owns from now on (released
// when it ends; on an error they stay the caller's). decode checks the final
// answer (a document or a redirect). The job keeps nothing of ctx's
// cancellation. op, when given, is the operator an AI agent may act for in
// the job's asks, while its sign-in holds. Answers the job id,
// ErrPluginJobsBusy or another error.
Result<std::string> startPluginJob(const Context& ctx, const Deps& deps, const pluginreg::PageEntryRow& entry,
                                   const std::string& event, const std::string& params,
                                   std::vector<std::string> uploads, pluginview::Context decode,
                                   pluginJobDone done = {}, std::optional<agentaction::BoundOperator> op = std::nullopt);

// The signed-in operator of r for a job's asks, bound to a fresh request id
// and to the sign-in itself: the binding holds only while the session lives
// with the same user and role (signing out, its expiry or a changed role end
// it). None without a user, a session or the authentication service.
std::optional<agentaction::BoundOperator> JobOperator(const Deps& deps, http::Request& r, bool read_only);

}  // namespace cv::pages::pluginjobs
