#pragma once
// The restorer brings something from the cloud to this till, each time after
// the shop owner approved it on the cloud side: a cloud restore (a chosen
// backup downloaded part by part, checked, decrypted, decompressed, imported
// and staged for the next start, after a safety backup of the current data)
// or a key link (the shop's backup key, released by the cloud or typed in from
// its paper code). Nothing of the live data changes before the restart.
//
// One operation runs at a time, in a task of its own that only Cancel ends;
// screens follow it through State. Every method is safe from any thread.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/time.h"
#include "internal/offsite/cloud_client.h"
#include "internal/offsite/key_store.h"

namespace cv::offsite {

extern const Error ErrRestoreRunning;     // "a cloud restore is already running"
extern const Error ErrNoKeyAsked;         // "offsitebackup: no saved key is being asked for"
extern const Error ErrKeyAlreadyEntered;  // "offsitebackup: a key was already entered"

struct RestoreState {
  std::string Kind;  // "restore" or "key"
  std::string Phase = "idle";
  std::string BackupID, TakenAt, Code, ApproveURL, ExpiresAt;
  int64_t Done = 0, Total = 0;
  std::string ErrCode, Staged;
  // The key the cloud released is not the shop's: the saved one is asked for instead.
  bool CloudKeyUnusable = false;
};

// Whether a phase is one of an operation still running.
bool runningPhase(std::string_view phase);

// The audit function of an operation: an action and its details.
using AuditValue = std::variant<std::string, int64_t>;
using AuditFunc = std::function<void(std::string_view action, const std::map<std::string, AuditValue>& details)>;

class Restorer {
 public:
  std::string DBPath;
  offsite::Cloud* Cloud = nullptr;
  std::function<std::string()> LiveStoreID;         // empty: no shop check
  std::function<Status(const Context&)> BeforeStage;  // the safety backup
  int64_t MaxBytes = 0;                              // 0 or less: 4 GiB
  KeyStore Keys;
  std::function<std::string()> StoreID;
  std::function<void()> OnLinked;
  std::function<std::string()> Choice;  // "off": the owner keeps no key copy in the cloud
  std::chrono::nanoseconds PollEvery{0};    // 0 or less: 3 s
  std::chrono::nanoseconds GiveUpAfter{0};  // 0 or less: 600 s
  std::function<Result<uint64_t>(std::string_view path)> FreeDisk;
  std::function<void(const Context&, std::chrono::nanoseconds)> Sleep;
  std::function<Time()> Now;
  // Kept alive while an operation's task runs (the service that owns this).
  std::weak_ptr<void> Owner;

  Status Start(std::string backup_id, std::string taken_at, AuditFunc audit);
  Status StartLink(AuditFunc audit);
  RestoreState State() const;
  bool Active() const;
  Status SubmitKey(std::string_view code);
  void Cancel();
  // True once no operation runs (at once when none ever started).
  bool WaitTimeout(std::chrono::nanoseconds d);
  // True once the phase is another than from (at once when it is), false
  // when d passes first: a screen that handed a key in shows what it led to.
  bool WaitPhaseLeaves(std::string_view from, std::chrono::nanoseconds d);

  ~Restorer();

  // ---- internals, open to the package's tests ----
  // The outcome of importing and staging: the staged file's name or a failure code.
  struct Staged {
    std::string name, code;
  };
  Staged importAndStage(const Context& ctx, const Source& sealed, std::span<const unsigned char> file_key,
                        const BackupID& id, const std::string& backup_id, const std::string& taken_at);
  // The failure code of the part list, or "".
  std::string checkParts(const std::vector<PartInfo>& parts, const std::string& dir) const;

 private:
  struct keyEntry {
    int generation = 0;
    SecretKey key;
  };

  Status begin(std::string kind, std::string backup_id, std::string taken_at, AuditFunc audit);
  void runRestore(const Context& ctx, const std::string& backup_id, const std::string& taken_at);
  void runLink(const Context& ctx);
  // known: the cloud's key state when it was just read; else it is asked.
  void linkFromSavedKey(const Context& ctx, const KeyState* known = nullptr);
  std::optional<RestorePoll> wait(const Context& ctx, const RestoreRequestResponse& req);
  std::optional<keyEntry> askForKey(const Context& ctx, const std::string& fingerprint);
  // checked_to (when given) learns how far the file holds checked parts.
  std::string download(const Context& ctx, const std::string& request_id, const std::string& path,
                       const std::string& backup_id, const std::vector<PartInfo>& parts,
                       const std::function<void(int64_t)>& checked_to = {});
  Status fetchPart(const Context& ctx, const std::string& backup_id, const PartInfo& part,
                   const std::string& request_id, int fd);
  bool releasedKeyIsShops(const Context& ctx, std::span<const unsigned char> key, const RestorePoll& rec);
  bool mayKeepReleasedKey(const std::string& store, std::span<const unsigned char> key, int64_t generation);
  void keepReleasedKey(const Context& ctx, const std::string& store, const RestorePoll& rec);
  void finishErr(const Context& ctx, const Error& err);
  void result(const std::string& request_id, std::string_view outcome, std::string_view code);
  void audit(std::string_view action, const std::map<std::string, AuditValue>& details);
  void setPhase(std::string_view phase, std::string_view code = {});
  void discard(const std::string& name) const;
  template <class F>
  void update(F f) {
    std::lock_guard lock(mu_);
    f(st_);
    state_cv_.notify_all();
  }

  Time now() const;
  void sleep(const Context& ctx, std::chrono::nanoseconds d) const;
  std::string storeID() const;
  int64_t maxBytes() const;

  mutable std::mutex mu_;
  std::condition_variable_any key_cv_;
  std::condition_variable_any state_cv_;  // st_ changed
  bool key_open_ = false;                 // the current operation may be handed a key
  std::optional<keyEntry> key_ch_;        // the key handed over, not yet taken
  std::string want_fp_;
  AuditFunc audit_f_;
  RestoreState st_;
  CancelFunc cancel_;
  struct doneSignal;
  std::shared_ptr<doneSignal> done_;
};

}  // namespace cv::offsite
