#pragma once
// Changes an AI plug-in proposes and a person confirms. A plug-in names an
// action and hands it JSON arguments; the action parses them and plans the
// change against the current data into before-and-after rows, which wait as
// a Proposal in memory (Proposals) for at most 300 s. Only when the operator
// who was working with the assistant confirms it does the action check its
// plan again and apply it, in one transaction. Every step of a proposal's
// life is audited. The registry is fixed at start; Store and ToolCallBudget
// are safe from any thread.

#include <any>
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
#include <thread>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/time.h"

namespace cv::db {
class DB;
class Querier;
}  // namespace cv::db

namespace cv::agentaction {

extern const Error ErrInvalidArguments;  // "agentaction: invalid arguments"
extern const Error ErrCeilingReached;    // "agentaction: proposal ceiling reached"
extern const Error ErrValuesChanged;     // "agentaction: values changed since the proposal"

inline constexpr size_t kMaxArgBytes = 32768;
inline constexpr std::chrono::seconds kLifetime{300};

// A typed value of a row. Kind "text" (shown as is), "key" (a message key),
// "money" (Minor), "number" (Number); any other kind shows as a dash.
struct Value {
  std::string Kind;
  std::string Text;
  int64_t Minor = 0;
  double Number = 0;
  bool operator==(const Value&) const = default;
};

// One line of the confirmation card.
struct Row {
  std::string Item;
  std::string ItemKey;  // a message key shown instead of Item when set
  std::string FieldKey;
  Value Before, After;
  bool operator==(const Row&) const = default;
};

struct SettingChange {
  std::string Key, Value;
};
struct StockChange {
  std::string ItemID, LocationID;
  double Delta = 0;
};

// What an applied action did.
struct Result {
  std::vector<SettingChange> Settings;
  int Changes = 0;
  std::vector<StockChange> Stock;
};

// The staff member an assistant acts for, bound to one sign-in (Session, a
// key derived from the session token) and one exchange of a screen with the
// plug-in (Request). Only UserID and Role are ever written out.
struct Operator {
  std::string UserID, Role, Session, Request;
};

struct Env {
  db::DB* DB = nullptr;
};

struct Action {
  std::string Name, Area, RolePermission, LabelKey;
  std::function<cv::Result<std::any>(std::string_view args)> parse;
  std::function<cv::Result<std::pair<std::vector<Row>, std::any>>(const Context&, const Env&, const std::any& args)>
      plan;
  // Absent for actions that verify inside their apply step.
  std::function<cv::Result<std::any>(const Context&, const Env&, const std::any& args, const std::any& state)> check;
  std::function<cv::Result<Result>(const Context&, const Env&, db::Querier& tx, const std::any& args,
                                   const std::any& state, const std::any& checked, const std::string& user_id)>
      apply;
};

struct Prepared {
  std::any args;
  std::vector<Row> rows;
  std::any state;
};

// The action of this name, or none.
const Action* Lookup(std::string_view name);
// Parses and plans; writes nothing.
cv::Result<Prepared> Prepare(const Action& a, const Context& ctx, db::DB& db, std::string_view args);
// Checks, then applies in one transaction; in_tx (may be empty) runs inside it
// after the apply step. Nothing stays written on any failure.
using InTx = std::function<Status(db::Querier& tx, const Result&)>;
cv::Result<Result> Apply(const Action& a, const Context& ctx, db::DB& db, const std::any& args, const std::any& state,
                         const InTx& in_tx, const std::string& user_id);

struct Proposal {
  std::string ID;
  std::string PluginID;
  Operator Op;
  const Action* Act = nullptr;
  std::vector<Row> Rows;
  Time Created{}, Expires{};
  std::any Args, State;
  bool boundTo(std::string_view user_id, std::string_view session) const {
    return !user_id.empty() && !session.empty() && user_id == Op.UserID && session == Op.Session;
  }
};
Proposal NewProposal(std::string plugin_id, Operator op, const Action& a, Prepared p);

// The open proposals, with their ceilings: 256 in all, 3 per request of a
// session, 20 per session an hour (1,024 sessions tracked). An expired
// proposal is audited once, by the next sweep or by its own timer.
class Store {
 public:
  using Clock = std::function<Time()>;
  // timers false: expiry is noticed only by sweeps (tests with a pinned clock).
  explicit Store(Clock now = nullptr, bool timers = true);
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  cv::Result<std::string> Put(const Context& ctx, const std::shared_ptr<db::DB>& db, Proposal p);
  // The open proposal bound to that user and sign-in; Take also removes it.
  std::shared_ptr<const Proposal> Peek(const Context& ctx, const std::shared_ptr<db::DB>& db, std::string_view id,
                                       std::string_view user_id, std::string_view session);
  std::shared_ptr<const Proposal> Take(const Context& ctx, const std::shared_ptr<db::DB>& db, std::string_view id,
                                       std::string_view user_id, std::string_view session);
  size_t Open() const;

 private:
  std::vector<std::shared_ptr<const Proposal>> sweep(Time t);
  std::shared_ptr<const Proposal> find(const Context& ctx, const std::shared_ptr<db::DB>& db, std::string_view id,
                                       std::string_view user_id, std::string_view session, bool take);
  void timerLoop(std::stop_token stop);

  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<const Proposal>, std::less<>> open_;
  std::map<std::string, std::vector<Time>> sessions_;
  std::map<std::string, std::weak_ptr<db::DB>> dbs_;  // where each open proposal's expiry is audited
  Clock now_;
  bool timers_;
  std::condition_variable_any wake_;
  std::jthread timer_;
};

// The data reads (tool calls) of one request of one session: 25 within 360 s
// of the first; 1,024 turns tracked, the oldest evicted.
class ToolCallBudget {
 public:
  explicit ToolCallBudget(Store::Clock now = nullptr);
  bool Take(const Operator& op);

 private:
  struct turnCount {
    int n = 0;
    Time first{};
  };
  std::mutex mu_;
  std::map<std::string, turnCount> turns_;
  Store::Clock now_;
};

Store& Proposals();
ToolCallBudget& ToolCalls();

// One audit row "agent.action.<step>" for the proposal, on tx or else on db.
Status Audit(const Context& ctx, db::Querier& q, std::string_view step, const Proposal& p, std::string_view result);
void AuditExpired(const Context& ctx, db::DB* db, const std::vector<std::shared_ptr<const Proposal>>& expired);
// Proposals live in memory: at start, "agent.action.proposed" rows that never
// got an outcome get their "agent.action.expired" row. Answers how many.
cv::Result<int> AuditOrphanedProposals(const Context& ctx, db::DB& db);

// What the agent actions ask of the till they run on: the stock location
// this till's adjustments go to, and why this till may not propose an action
// (an additional till edits neither the catalogue nor the settings). The
// page layer knows both, above this package: the agent proposals' screens
// implement it over their record and install it when the start registers
// them (pages::pluginsettings::registerAgentProposals). Safe from any thread.
class TillRules {
 public:
  virtual ~TillRules() = default;
  // The shop's stock location unless overridden (stock::LocationsRepo).
  virtual cv::Result<std::string> StockLocation(const Context& ctx, db::DB& db) const;
  // Why the action is refused on this till; "" when it may be proposed.
  virtual std::string ProposeRefusal(const Context& ctx, const Action& a) const = 0;
};
// Installs the rules (null: the shop's stock location, nothing refused).
void UseTillRules(std::shared_ptr<const TillRules> rules);
std::string ProposeRefusal(const Context& ctx, const Action& a);

// The operator of a plug-in ask, bound to a fresh child of parent for as long
// as the scope lives (the runtime finds it by the ask's context). live, when
// set, says whether the operator's sign-in still holds (long jobs); a
// read-only operator may read but never propose. in_place binds to parent
// itself (a long job's context, which carries its job mark the same way).
class OperatorScope {
 public:
  OperatorScope(const Context& parent, Operator op, std::function<bool(const Context&)> live = nullptr,
                bool read_only = false, bool in_place = false);
  ~OperatorScope();
  OperatorScope(const OperatorScope&) = delete;
  OperatorScope& operator=(const OperatorScope&) = delete;
  const Context& ctx() const { return ctx_; }

 private:
  Context ctx_;
  CancelFunc cancel_;
};

struct BoundOperator {
  Operator Op;
  std::function<bool(const Context&)> Live;
  bool ReadOnly = false;
};
// Found only for an operator with a user id and a session.
std::optional<BoundOperator> AskOperatorFrom(const Context& ctx);

}  // namespace cv::agentaction
