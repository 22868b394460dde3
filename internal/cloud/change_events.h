#pragma once
// The till's outbox of change events (its version changed; a plug-in was
// installed, updated or removed), sent oldest first with the next sync
// request and deleted once the cloud took them. At most 200 are kept, the
// oldest dropped; they name no shop, sale, customer, path or error. Events
// are recorded only when the caller's reporting policy allows it.
//
// The directive results store keeps the first result of each cloud directive
// this till applied, so a directive delivered again is answered, not applied twice.

#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/time.h"
#include "internal/db/querier.h"

namespace cv::db {
class DB;
}

namespace cv::cloud {

// "data: invalid change event"
extern const Error ErrInvalidChangeEvent;

inline constexpr int kMaxChangeEvents = 200;

struct ChangeEvent {
  std::string ID, Kind, PluginID, Action, From, To;
  Time At{};
};

// Whether change events may be recorded, given a look-up of settings values:
// the enrolment's reporting policy, which the start passes in.
using ChangeEventPolicy = std::function<bool(const std::function<std::string(std::string_view key)>& setting)>;

// Records the event (its time set to now) on q, inside the caller's
// transaction when q is one, when the policy allows (an empty one allows
// nothing). Never fails its caller: a refusal or failure is logged at DEBUG.
void recordChangeEvent(const Context& ctx, db::Querier& q, const ChangeEventPolicy& policy, ChangeEvent ev);

// The checks an event passes before it is stored.
Status validateChangeEvent(const ChangeEvent& ev);

class ChangeEventsRepo {
 public:
  explicit ChangeEventsRepo(db::DB& db) : db_(&db) {}
  void RecordVersionChangeNow(const Context& ctx, const ChangeEventPolicy& policy, std::string_view old_version,
                              std::string_view new_version) const;
  // Oldest first; a limit of 0 or less, or above 200, is 200.
  Result<std::vector<ChangeEvent>> ListPending(const Context& ctx, int limit) const;
  // Ids not held are ignored.
  Status Ack(const Context& ctx, std::span<const std::string> ids) const;

 private:
  db::DB* db_;
};

struct DirectiveResult {
  std::string DirectiveID, DirectiveType, Status, Message;
  bool Posted = false;
  std::string CreatedAt;
  std::string Data;  // a JSON object's text; empty for none
};

class DirectiveResultsRepo {
 public:
  explicit DirectiveResultsRepo(db::DB& db) : db_(&db) {}
  // The first stored result of a directive stays. Prunes afterwards; a
  // failing prune does not fail the save (the next save prunes again).
  Status Save(const Context& ctx, std::string_view directive_id, std::string_view directive_type,
              std::string_view status, std::string_view message) const;
  // The same on q, so that a directive's effect and its result commit together.
  Status Save(const Context& ctx, db::Querier& q, std::string_view directive_id, std::string_view directive_type,
              std::string_view status, std::string_view message, std::string_view data = "") const;
  // Whether a result row can be written now: one is written and rolled back.
  Status Probe(const Context& ctx) const;
  Result<std::optional<DirectiveResult>> Get(const Context& ctx, std::string_view directive_id) const;
  // The stored results of those ids, by id; ids without one are left out.
  Result<std::map<std::string, DirectiveResult>> GetMany(const Context& ctx, std::span<const std::string> ids) const;
  Status MarkPosted(const Context& ctx, std::string_view directive_id) const;
  // Posted results older than 7 days, unposted ones older than 30.
  Status Prune(const Context& ctx) const;
  Status Prune(const Context& ctx, db::Querier& q) const;

 private:
  db::DB* db_;
};

}  // namespace cv::cloud
