/*
 * Runs WebAssembly plug-ins on events: the event goes in as JSON on standard input and the trimmed
 * standard output comes back as the answer. A call passes the data-class check, the stopped and
 * held-back check and the call gate before the engine starts. Its outcome feeds the overrun log,
 * whose verdict can stop the plug-in. The mutex mu_ is not held while a guest runs, though Load
 * keeps it while compiling. Events a guest publishes wait in its HostState until its slot is free.
 * A dry ask takes the same path in a private runtime without a database.
 */
#include "internal/wasmrt/runtime.h"

#include "internal/agentaction/agentaction.h"

#include <nlohmann/json.hpp>

#include <filesystem>

#include "internal/base/hex.h"
#include "internal/base/read_file.h"
#include "internal/base/text.h"
#include "internal/clock/clock.h"
#include "internal/coreviews/core_views.h"
#include "internal/db/db.h"
#include "internal/eventbus/bus.h"
#include "internal/logging/logger.h"
#include "internal/payments/payment_bus.h"
#include "internal/pluginreg/permissions_repo.h"
#include "internal/pluginreg/plugin_repo.h"
#include "internal/plugins/import_row_sink.h"
#include "internal/plugins/job_call.h"
#include "internal/plugins/manifest/manifest.h"
#include "internal/plugins/permission_check.h"
#include "internal/plugins/verify/code_gate.h"
#include "internal/pos/tap_confirm.h"
#include "internal/wasmrt/answer_log.h"
#include "internal/wasmrt/tcp_conns.h"
#include "internal/wasmrt/uploads.h"
#include "internal/wasmrt/warm_up.h"
#include "platform/wasm/engine.h"

namespace cv::wasmrt {

namespace {

using namespace std::chrono_literals;
using std::chrono::nanoseconds;

// Looks at the ending alone, so a type needs no "payment." in front to count. The answer decides
// the time limit, the exemption from holding back and what a failed exit reports.
bool paymentStep(std::string_view type) { return type.ends_with(".authorize") || type.ends_with(".refund"); }

// Why a plug-in was stopped, as the log and its refusals say it.
std::string stallReason(const pluginreg::PluginStall& s) {
  // A window of 0 is how stall() marks overruns of one event in a row; any positive value is the
  // window's length in seconds.
  if (s.WindowS <= 0) {
    return fmt::format("{} of its calls for {} in a row ran past their time limit", s.Overruns, s.EventType);
  }
  return fmt::format("{} of its calls ran past their time limit within {}", s.Overruns,
                     FormatDuration(std::chrono::seconds(s.WindowS)));
}

std::string trimmed(std::string_view s) {
  auto sp = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!s.empty() && sp(s.front())) s.remove_prefix(1);
  while (!s.empty() && sp(s.back())) s.remove_suffix(1);
  return std::string(s);
}

// The payload is parsed and set in as a JSON value, not as a quoted string, so the guest decodes
// the document once. Parsing reports bad JSON through is_discarded() rather than by throwing, but
// dump() can still throw, for instance on text that is not valid UTF-8.
Result<std::string> eventDocument(const eventbus::Event& e) {
  auto payload = nlohmann::ordered_json::parse(e.Payload, nullptr, false);
  if (payload.is_discarded()) return Fail(Error("encode event: payload is not valid JSON"));
  nlohmann::ordered_json doc;
  doc["id"] = e.ID;
  doc["type"] = e.Type;
  doc["timestamp"] = FormatRFC3339UTC(e.Timestamp);
  doc["payload"] = std::move(payload);
  // Left out at 0, so a guest must read a missing "hop" as an event that no other event led to.
  if (e.Hop > 0) doc["hop"] = e.Hop;
  try {
    return doc.dump();
  } catch (const nlohmann::json::exception& ex) {
    return Fail(Errorf("encode event: {}", ex.what()));
  }
}

// Why a run did not succeed, as the error text under "wasm handler: ".
std::string runFailure(const wasm::RunOutcome& out, nanoseconds limit) {
  switch (out.status) {
    case wasm::RunStatus::kExited: return fmt::format("exit code {}", out.exit_code);
    case wasm::RunStatus::kTrapped: return fmt::format("trap: {}", out.message);
    case wasm::RunStatus::kDeadline: return fmt::format("time limit of {} reached", FormatDuration(limit));
    case wasm::RunStatus::kCancelled: return "cancelled";
    case wasm::RunStatus::kInstantiate: return fmt::format("instantiate: {}", out.message);
    case wasm::RunStatus::kReturned: break;
  }
  return "failed";
}

}  // namespace

const Error ErrPluginStopped("plugin stopped");
const Error ErrPluginHeldBack("plugin held back");

WasmRuntime::WasmRuntime(std::string base_dir, eventbus::EventBus* bus)
    : base_dir_(std::move(base_dir)), bus_(bus), drain_(WithCancel(Context::Background())) {}

// Shuts down in a fixed order: cancel the drain context, reset the subscribers, wait for the
// running count to reach zero, then join the threads. Only after that may the members go, since
// the tasks still use them.
WasmRuntime::~WasmRuntime() {
  std::shared_ptr<db::DB> db;
  bool tasks = false;
  {
    std::lock_guard lk(mu_);
    drain_.second();
    db = db_;
    tasks = !workers_.empty();
  }
  // Called after mu_ is released, on a copy of the database pointer, so that the bus is never
  // entered with the runtime's lock held.
  if (db && tasks) bus(db).ResetSubscribers();
  // Each queue worker ends once its queue is closed and its current call is
  // done, each schedule loop and tick once its context has ended; a task
  // that starts another counts until it has.
  {
    std::unique_lock lk(wg_mu_);
    wg_cv_.wait(lk, [&] { return running_ == 0; });
  }
  for (auto& w : workers_) {
    if (w.thread.joinable()) w.thread.join();
  }
}

// A bus given to the constructor wins over the database's shared one, and db is then not looked
// at.
eventbus::EventBus& WasmRuntime::bus(const std::shared_ptr<db::DB>& db) {
  return bus_ ? *bus_ : eventbus::SharedBus(db);
}

void WasmRuntime::SetDB(std::shared_ptr<db::DB> db) {
  std::lock_guard lk(mu_);
  db_ = std::move(db);
}

void WasmRuntime::SetCoreViewSources(coreviews::CoreViewSources sources) {
  // Kept as a shared pointer to const: a call copies the pointer under the lock and goes on
  // reading the same sources even if they are replaced meanwhile.
  auto shared = std::make_shared<const coreviews::CoreViewSources>(std::move(sources));
  std::lock_guard lk(mu_);
  views_ = std::move(shared);
}

void WasmRuntime::SetBaseTimeouts(nanoseconds base, nanoseconds net) {
  std::lock_guard lk(mu_);
  timeout_ = base;
  net_timeout_ = net;
}

void WasmRuntime::SetQueueWait(nanoseconds wait) {
  std::lock_guard lk(mu_);
  queue_wait_ = wait;
}

bool WasmRuntime::Loaded(const std::string& id) const {
  std::lock_guard lk(mu_);
  return modules_.contains(id);
}

std::map<std::string, pluginreg::PluginStall> WasmRuntime::Stopped() const {
  std::lock_guard lk(mu_);
  return stalled_;
}

// Being stopped refuses every event, payment steps included, because that test comes first. Being
// held back refuses only sale-path asks that are not payment steps.
Status WasmRuntime::refuseHeldOrStopped(const std::string& id, const eventbus::Event& e, bool sale_path) {
  {
    std::lock_guard lk(mu_);
    if (auto it = stalled_.find(id); it != stalled_.end()) {
      return Fail(Errorw(fmt::format("wasm handler: {} is stopped: {}; a manager can retry it on the plug-ins page",
                                     id, stallReason(it->second)),
                         {ErrPluginStopped})
                      .WithDetail(payments::HandlerNotRunError{id, "stopped"}));
    }
  }
  // Payment steps are the cashier's own, one per tender: they always run.
  if (!sale_path || paymentStep(e.Type)) return Ok();
  if (auto until = overruns_.HeldBackUntil(id, clock::Now())) {
    // Carries ErrAnswerTimedOut as well, so a caller that tests for a timeout treats the refusal
    // like the overrun behind it. The time left is rounded up: 1.2 s is shown as 2 s.
    return Fail(Errorw(fmt::format("wasm handler: {} is held back for {} more after a call ran past its time limit",
                                   id, FormatDuration(std::chrono::ceil<std::chrono::seconds>(*until - clock::Now()))),
                       {ErrPluginHeldBack, eventbus::ErrAnswerTimedOut}));
  }
  return Ok();
}

void WasmRuntime::stall(const std::string& id, const std::string& type, nanoseconds limit, const OverrunVerdict& why) {
  pluginreg::PluginStall row{.PluginID = id,
                             .EventType = type,
                             .Overruns = why.count,
                             .WindowS = why.in_a_row ? 0 : kStallWindow.count(),
                             .LimitMS = std::chrono::duration_cast<std::chrono::milliseconds>(limit).count(),
                             .StalledAt = clock::Now()};
  std::shared_ptr<db::DB> db;
  {
    std::lock_guard lk(mu_);
    if (auto v = versions_.find(id); v != versions_.end()) row.Version = v->second;
    // Set before anything is written to the database, so the plug-in is refused from here on even
    // when the write below fails or there is no database.
    stalled_[id] = row;
    db = db_;
  }
  logging::L().Errorf(
      "wasm: {} stopped: {} (the last, {}, had {}); the till calls it no more until a manager retries it on the "
      "plug-ins page",
      id, stallReason(row), type, FormatDuration(limit));
  if (!db) return;
  // Kept across a restart; the call that stalled it has no time left, so
  // the write has a time of its own.
  auto [write_ctx, cancel] = WithTimeout(Context::Background(), std::chrono::seconds(5));
  auto tx = db::TxScope::Begin(write_ctx, *db);
  Status st = tx ? Status(Ok()) : Status(Fail(tx.error()));
  // Each step runs only if the one before it succeeded. The stall row and its audit entry share a
  // transaction, so neither is committed without the other.
  if (st) st = pluginreg::PluginStallsRepo().Record(write_ctx, *tx, row);
  if (st) {
    st = pluginreg::PluginRepo().InsertAudit(write_ctx, *tx, "plugin_stalled", id,
                                             {{"event_type", type},
                                              {"overruns", row.Overruns},
                                              {"window_s", row.WindowS},
                                              {"limit_ms", row.LimitMS},
                                              {"version", row.Version}},
                                             row.StalledAt);
  }
  if (st) st = tx->Commit();
  cancel();
  if (!st) logging::L().Errorf("wasm: record that {} was stopped: {}", id, st.error());
  // The tax fail-closed verdict and every asker's answers start afresh.
  bus(db).BumpGeneration();
}

// Replaces the module only as the last step: a file that can't be read, is refused or does not
// compile leaves the earlier module and version in place. The lock is held throughout, so calls
// that need mu_ wait for the compile.
Status WasmRuntime::Load(const std::string& id, const std::string& version, const std::string& path) {
  std::lock_guard lk(mu_);
  if (modules_.contains(id) && versions_[id] == version) return Ok();
  std::optional<warmedModule> warm;
  if (auto w = warmed_.find(id); w != warmed_.end()) {
    warm = std::move(w->second);
    // Taken out whether or not it turns out to fit, so a warmed module serves one load at most and
    // a stale one does not linger.
    warmed_.erase(w);
  }
  auto t0 = std::chrono::steady_clock::now();
  auto bytes = ReadFile(path);
  if (!bytes) return Fail(Errorw(fmt::format("read module: {}", bytes.error()), {bytes.error()}));
  // A build that forbids downloaded code compiles approved built-in modules only.
  std::span<const uint8_t> raw(reinterpret_cast<const uint8_t*>(bytes->data()), bytes->size());
  if (!plugins::verify::codeLoadAllowed(id, version, path, raw)) {
    return Fail(Errorw(fmt::format("{} (module {})", plugins::verify::ErrCodePluginsRefused.message(), id),
                       {plugins::verify::ErrCodePluginsRefused}));
  }
  std::shared_ptr<const wasm::Module> module;
  // Stays as it is when the module is compiled here; the log line below tells the two ways apart.
  std::string outcome = "compiled without cache";
  // The warm-up's module stands only for the same version and the same bytes.
  if (warm && warm->version == version && warm->hash == SHA256Hex(*bytes)) {
    module = std::move(warm->module);
    outcome = "compiled in parallel";
  } else {
    auto compiled = wasm::Compile(reinterpret_cast<const uint8_t*>(bytes->data()), bytes->size());
    if (!compiled.module) return Fail(Errorf("compile module: {}", compiled.error));
    module = std::move(compiled.module);
  }
  auto took = std::chrono::round<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0);
  logging::L().Infof("wasm load {}@{}: {} in {}", id, version, outcome, FormatDuration(took));
  // A new module of a loaded plug-in starts with none of the old one's connections or uploads.
  if (modules_.contains(id)) {
    TCPConns().CloseAll(id);
    Uploads().CloseAll(id);
  }
  // Calls already running hold their own shared pointer to the old module, which lives until the
  // last of them ends.
  modules_[id] = std::move(module);
  versions_[id] = version;
  return Ok();
}

// The caller must hold mu_. It is not taken here, and locking it a second time on the same thread
// is not allowed. A plug-in missing from both maps counts as not networked.
std::pair<nanoseconds, bool> WasmRuntime::baseTimeout(const std::string& id) const {
  auto net = has_net_.find(id), tcp = has_tcp_.find(id);
  bool networked = (net != has_net_.end() && net->second) || (tcp != has_tcp_.end() && tcp->second);
  return {networked ? net_timeout_ : timeout_, networked};
}

bool WasmRuntime::IsTapGateEvent(const std::string& id, const std::string& type) const {
  if (!paymentStep(type) || !type.starts_with("payment.")) return false;
  // Skips the 8 characters of "payment.", then cuts the last segment: "payment.card.authorize"
  // gives "card.authorize" and then "card". With no dot left, as in "payment.authorize", the whole
  // rest, "authorize", becomes the key.
  std::string_view rest = std::string_view(type).substr(8);
  std::string key(rest.substr(0, rest.rfind('.')));
  std::lock_guard lk(mu_);
  auto it = tap_entries_.find(id);
  return it != tap_entries_.end() && it->second.contains(key);
}

nanoseconds WasmRuntime::TimeoutFor(const std::string& id, const std::string& type) const {
  // The lock lives only inside this lambda, because IsTapGateEvent below takes mu_ itself.
  auto [limit, networked] = [&] {
    std::lock_guard lk(mu_);
    return baseTimeout(id);
  }();
  // Raises a limit and never lowers it, so the order of the rules does not matter. With the
  // default 10 s for a networked plug-in, a payment step gets 30 s, or 120 s if it is also a tap
  // gate; a base set to 60 s would keep 60 s in the first case.
  auto raise = [&](nanoseconds to) { limit = std::max(limit, to); };
  if (networked && paymentStep(type)) raise(30s);
  if (IsTapGateEvent(id, type)) raise(120s);
  if (type == "export.requested.ask") raise(30s);
  if (type == "import.requested.ask") raise(300s);
  return limit;
}

nanoseconds WasmRuntime::TimeoutForEvent(const std::string& id, const eventbus::Event& e) const {
  // Events published by plug-ins and scheduled ticks get the base limit whatever their type, so
  // naming an event like a payment step or an import earns it no longer run.
  if (e.Hop > 0 || e.Scheduled) {
    std::lock_guard lk(mu_);
    return baseTimeout(id).first;
  }
  return TimeoutFor(id, e.Type);
}

void WasmRuntime::auditEventDenial(db::DB& db, const std::string& id, const std::string& type,
                                   const std::string& perm, const std::string& reason) {
  // The throttle says whether to write now and how many denials it has swallowed since; that count
  // goes into the text so the audit shows what was merged.
  auto [write, swallowed] = ev_denials_.Allow(id, type, clock::Now());
  if (!write) return;
  std::string text = fmt::format(
      "event {} not delivered: {} (coalesced={} earlier denials; further denials within 1m0s are coalesced into the "
      "next entry)",
      type, reason, swallowed);
  // Written even when the run's own context has ended.
  if (auto st = plugins::AuditPermissionDenial(Context::Background(), db, id, perm, text); !st) {
    logging::L().Warnf("failed to audit event denial: {}", st.error());
  }
}

// Decides whether the event's data may reach this plug-in. Without a gate it passes at once; with
// one, anything that can't be settled (no database, an unreadable manifest, an event without a
// class, a failed lookup) is a refusal.
Status WasmRuntime::checkEventDataClasses(const Context& ctx, const std::string& id, const eventbus::Event& e) {
  EventGate gate;
  std::shared_ptr<db::DB> db;
  {
    std::lock_guard lk(mu_);
    auto it = event_gates_.find(id);
    gate = it == event_gates_.end() ? EventGate::kNone : it->second;
    db = db_;
  }
  if (gate == EventGate::kNone) return Ok();
  if (!db) return Fail(Errorf("event {} for {}: no database to check AI data classes", e.Type, id));
  const Error& withheld = eventbus::ErrEventWithheldFromAI;
  if (gate == EventGate::kUnreadable) {
    auditEventDenial(*db, id, e.Type, "ai.agent", "installed manifest was unreadable at load");
    return Fail(Errorw(fmt::format("{}: {}: installed manifest of {} was unreadable at load", withheld, e.Type, id),
                       {withheld}));
  }
  auto classes = EventClassesFor(id, e);
  if (!classes) {
    auditEventDenial(*db, id, e.Type, "ai.agent", "event has no AI data class");
    return Fail(Errorw(fmt::format("{}: {} has no AI data class", withheld, e.Type), {withheld}));
  }
  for (const auto& c : *classes) {
    // The "shop" class needs no grant. Every other class needs "ai.send." plus its name, and the
    // first one missing ends the check, so an event with two ungranted classes is audited for one.
    if (c == "shop") continue;
    std::string perm = "ai.send." + c;
    auto grant = pluginreg::PluginPermissionsRepo().CheckPermission(ctx, *db, id, perm);
    // A failed lookup is returned as its own error, not as withheld, and leaves no audit entry,
    // since it says nothing about the grant.
    if (!grant) {
      return Fail(Errorw(fmt::format("event {} for {}: check {}: {}", e.Type, id, perm, grant.error()), {grant.error()}));
    }
    if (!grant->found || !grant->granted) {
      auditEventDenial(*db, id, e.Type, perm, "payload carries " + c + " data, " + perm + " not granted");
      return Fail(Errorw(fmt::format("{}: {} needs {}", withheld, e.Type, perm), {withheld}));
    }
  }
  return Ok();
}

// Hands over what the guest published, in the order it did so. A run without a database, as every
// dry one is, has its events dropped with a warning. The context is a fresh one, so a call that
// timed out still gets its events queued.
void WasmRuntime::flushPublished(HostState& st) {
  if (st.published.empty()) return;
  if (!st.db) {
    logging::L().Warnf("[wasm:{}] event_publish: {} published events discarded (no database)", st.pluginID,
                       st.published.size());
  } else {
    std::shared_ptr<db::DB> db;
    {
      std::lock_guard lk(mu_);
      db = db_;
    }
    auto& b = bus(db);
    for (auto& e : st.published) b.EnqueuePublished(Context::Background(), st.pluginID, std::move(e));
  }
  st.published.clear();
}

Result<std::string> WasmRuntime::HandleEvent(const Context& ctx, const std::string& id, nanoseconds queue_wait,
                                             const eventbus::Event& e) {
  return handle(ctx, id, queue_wait, e, false);
}

// Does one call from start to end: the checks, a slot, the host state, the run and the reading of
// its outcome. A dry call skips the stopped and held-back check, gets no database, operator or
// import sink, and leaves no trace in the overrun log.
Result<std::string> WasmRuntime::handle(const Context& ctx, const std::string& id, nanoseconds queue_wait,
                                        const eventbus::Event& e, bool dry) {
  {
    std::lock_guard lk(mu_);
    // Checked early so that an unknown id costs no slot. The module is looked up again after the
    // wait, which can last minutes, as it may have been unloaded by then.
    if (!modules_.contains(id)) return Fail(Errorf("module not loaded: {}", id));
  }
  if (auto st = checkEventDataClasses(ctx, id, e); !st) return Fail(st.error());

  // A long job's ask runs to the job's deadline and is never a sale's.
  const std::optional<plugins::JobCall> job = plugins::JobCallFrom(ctx);
  const nanoseconds limit = job ? plugins::JobCallLimit(*job) : TimeoutForEvent(id, e);
  // Only a first-hand event counts as a sale's: not a job's ask, not one that stems from another
  // event, not a scheduled tick. The flag goes to both the held-back check and the call gate.
  const bool sale_path = !job && e.Hop == 0 && !e.Scheduled && IsSalePathEvent(e.Type);
  if (!dry) {
    if (auto st = refuseHeldOrStopped(id, e, sale_path); !st) return Fail(st.error());
  }
  auto doc = eventDocument(e);
  if (!doc) return Fail(doc.error());

  // A call in the caller's task waits for its slot within its own time; a
  // queued one waits up to the queue's wait and then gets its full time,
  // whatever becomes of the context it was queued under.
  std::pair<Context, CancelFunc> call;
  CallGate::Release slot;
  // Whether the call gets its whole limit: a caller's earlier deadline that
  // cuts it short is the caller's, not a plug-in running over.
  bool whole_limit = true;
  if (queue_wait <= nanoseconds::zero()) {
    // With a limit of 10 s and a caller's deadline 3 s away this is false: the run then ends after
    // 3 s, and that is not held against the plug-in.
    whole_limit = !ctx.Deadline() || *ctx.Deadline() >= Context::Clock::now() + limit;
    call = WithTimeout(ctx, limit);
    // Waits on the call's own context, so time spent waiting for a slot comes off the time left to
    // run.
    auto got = calls_.Acquire(call.first, id, sale_path);
    if (!got) {
      call.second();
      return Fail(Errorw(fmt::format("wasm handler: {} has too many calls in flight: {}", id, got.error()), {got.error()}));
    }
    slot = std::move(*got);
  } else {
    auto waiting = WithTimeout(ctx, queue_wait);
    auto got = calls_.Acquire(waiting.first, id, sale_path);
    // This context bounds the wait alone. The run gets a new one below, so a slot found after 200
    // s still leaves the full limit.
    waiting.second();
    if (!got) {
      return Fail(Errorw(fmt::format("wasm handler: {} had no free call slot within {}: {}", id,
                                     FormatDuration(queue_wait), got.error()),
                         {got.error()}));
    }
    slot = std::move(*got);
    // A scheduled tick ends with its loop (plug-ins reloaded, till stopping).
    call = WithTimeout(e.Scheduled ? ctx : Context::Background(), limit);
  }

  HostState hs;
  hs.pluginID = id;
  hs.hop = e.Hop;
  hs.publishRate = &publish_rate_;
  hs.logRate = &log_rate_;
  hs.ctx = call.first;
  if (job) hs.jobProgress = job->Progress;
  std::shared_ptr<const wasm::Module> module;
  std::shared_ptr<db::DB> db;
  {
    std::lock_guard lk(mu_);
    auto it = modules_.find(id);
    if (it != modules_.end()) module = it->second;
    db = db_;
    hs.views = views_;
  }
  // Closing steps on every way out: the slot first, then the plug-in's
  // events, so handing them over never holds a slot.
  struct closing {
    WasmRuntime* rt;
    CallGate::Release& slot;
    HostState& hs;
    CancelFunc& cancel;
    // Declared after the slot, the host state and the cancel function it refers to, so it is
    // destroyed before them and they are still valid here. It runs on the early return just below
    // too.
    ~closing() {
      slot();
      rt->flushPublished(hs);
      cancel();
    }
  } done{this, slot, hs, call.second};
  if (!module) return Fail(Errorf("module not loaded: {}", id));
  // A plain pointer for the guest's host functions; outside dry runs dbOwner holds the shared
  // pointer that keeps the database alive for the call.
  hs.db = dry ? nullptr : db.get();
  hs.dry = dry;
  if (!dry) {
    hs.dbOwner = db;
    // A long job's ask carries its operator only with the sign-in check.
    hs.op = AskOperatorFor(ctx, job.has_value(), e);
    hs.operatorReadOnly = hs.op && hs.op->ReadOnly;
  }
  // An import run binds its row sink to the context it asks under; only
  // that ask, to the sink's own plug-in, submits rows into it.
  if (!dry && e.Type == "import.requested.ask") {
    // The id is compared because the context may lead to another plug-in's ask, which must not
    // write rows into this import.
    if (auto sink = plugins::ImportRowSinkFrom(ctx); sink && sink->PluginID() == id) {
      hs.fileImport = sink->FileRun();
      hs.importSink = std::move(sink);
    }
  }
  if (paymentStep(e.Type)) {
    // Measured on the till's clock from this point, while the engine's own deadline below comes
    // from the call's context.
    hs.gateDeadline = clock::Now() + limit;
    // A blocking payment step runs here, on the thread that dispatched it.
    if (auto b = pos::DispatchBinding(); b && !dry && e.Hop == 0 && !e.Scheduled) {
      hs.binding = std::make_shared<const pos::BrokerBinding>(std::move(*b));
      hs.bound = true;
    }
  }

  std::string out, err;
  bool over = false;
  size_t err_dropped = 0;
  wasm::RunOptions opts;
  opts.entry = "_start";
  opts.host = &CvHostModule();
  opts.user = &hs;
  opts.wasi.args = {"plugin.wasm", e.Type};
  opts.wasi.stdin_data = std::move(*doc);
  opts.wasi.stdout_write = [&](const char* p, size_t n) {
    // A piece that would cross the cap is refused whole, and the flag then refuses all later ones:
    // with 1,048,000 bytes kept, a write of 1,000 fails, and so does a following write of 10. That
    // keeps a cut answer from continuing after a gap.
    if (over || out.size() + n > kMaxAnswerBytes) {
      over = true;
      return false;
    }
    out.append(p, n);
    return true;
  };
  opts.wasi.stderr_write = [&](const char* p, size_t n) {
    // Keeps what fits and counts the rest: with 65,000 bytes kept and 1,000 arriving, 65,536 -
    // 65,000 = 536 are added and 464 counted. The guest is not told, so chatty logging does not
    // end its run.
    size_t keep = std::min(n, kMaxStderrBytes - std::min(err.size(), kMaxStderrBytes));
    err.append(p, keep);
    err_dropped += n - keep;
  };
  opts.deadline = call.first.Deadline().value_or(std::chrono::steady_clock::now() + limit);
  const Context& call_ctx = call.first;
  opts.cancelled = [&call_ctx] { return call_ctx.Done(); };

  wasm::RunOutcome ran = wasm::Run(*module, opts);
  // Overruns count only when the plug-in had its whole limit. One cut short by the caller's
  // deadline enters neither branch, so it adds no overrun and does not pass for a call that ended
  // in time.
  if (ran.status == wasm::RunStatus::kDeadline && whole_limit && !dry) {
    const OverrunVerdict verdict = overruns_.Record(id, e.Type, clock::Now());
    logging::L().Warnf("[wasm:{}] {} ran past its time limit of {}; its sale-path asks are held back for {}", id,
                       e.Type, FormatDuration(limit), FormatDuration(kHoldBack));
    if (verdict.stalls) stall(id, e.Type, limit, verdict);
  } else if (ran.status != wasm::RunStatus::kDeadline && !dry) {
    // Trapping, or exiting with an error, within the limit counts as in time too: only running
    // over matters here.
    overruns_.InTime(id, e.Type);
  }

  if (std::string text = trimmed(err); !text.empty()) logging::L().Infof("[wasm:{}] {}", id, text);
  if (err_dropped > 0) logging::L().Warnf("[wasm:{}] stderr: {} bytes dropped past {}", id, err_dropped, kMaxStderrBytes);

  // Returning from the entry point and exiting with code 0 are the same success.
  const bool ok = ran.status == wasm::RunStatus::kReturned ||
                  (ran.status == wasm::RunStatus::kExited && ran.exit_code == 0);
  // Tested before the outcome, since a guest can ignore the refused write and still exit with 0,
  // which would pass a cut answer off as whole.
  if (over) return Fail(Errorf("wasm handler: {} answer to {} exceeds {} bytes", id, e.Type, kMaxAnswerBytes));
  if (!ok) {
    std::string why = runFailure(ran, limit);
    std::string answer = trimmed(out);
    // A payment step that exits with an error may still have printed why, so its output travels in
    // the error's detail with the exit code. Without output, the plain error at the end is
    // returned.
    if (paymentStep(e.Type) && ran.status == wasm::RunStatus::kExited && !answer.empty()) {
      logging::L().Infof("{}", WasmResultLogLine(id, e.Type, answer));
      return Fail(Error(fmt::format("wasm handler: {}", why))
                      .WithDetail(payments::HandlerExitError{id, ran.exit_code, answer}));
    }
    // A guest that exits has said how it ended; one that was stopped has not.
    if (ran.status == wasm::RunStatus::kDeadline) {
      return Fail(Errorw(fmt::format("wasm handler: {}", why), {eventbus::ErrAnswerTimedOut})
                      .WithDetail(payments::HandlerStoppedError{id, why}));
    }
    if (ran.status == wasm::RunStatus::kTrapped || ran.status == wasm::RunStatus::kCancelled) {
      return Fail(Error(fmt::format("wasm handler: {}", why)).WithDetail(payments::HandlerStoppedError{id, why}));
    }
    return Fail(Errorf("wasm handler: {}", why));
  }
  std::string answer = trimmed(out);
  if (!answer.empty()) logging::L().Infof("{}", WasmResultLogLine(id, e.Type, answer));
  // Empty output is a success with an empty string, not an error; it is only left out of the log.
  return answer;
}

std::unique_ptr<WasmRuntime> NewWasmRuntimeWithCacheFor(std::string plugins_dir, std::string cache_dir,
                                                        [[maybe_unused]] std::string_view os) {
  logging::L().Infof("wasm compile cache: off (engine compiles at load; no compiled-code cache)");
  std::error_code ec;
  // The link itself is examined, not what it points to, so a symbolic link at this path is left
  // alone. A missing folder is no directory either, and nothing is removed or logged.
  if (!cache_dir.empty() && std::filesystem::is_directory(std::filesystem::symlink_status(cache_dir, ec))) {
    if (std::filesystem::remove_all(cache_dir, ec); ec) {
      logging::L().Warnf("wasm compile cache: remove {}: {}", cache_dir, ec.message());
    } else {
      logging::L().Infof("wasm compile cache: removed {}, which an earlier build left", cache_dir);
    }
  }
  return std::make_unique<WasmRuntime>(std::move(plugins_dir));
}

void WasmRuntime::SetCompileWorkers(int n) {
  std::lock_guard lk(mu_);
  compile_workers_ = n;
}

void WasmRuntime::SetMeminfoPath(std::string path) {
  std::lock_guard lk(mu_);
  meminfo_ = std::move(path);
}

// The runtime made here is never given a database or event gates, so the data-class check passes
// at once and the guest has nothing to read from. It goes away with the call, and the module with
// it.
Result<std::string> DryAskWasm(const Context& ctx, const std::string& id, const std::string& version,
                               const std::string& path, const std::string& type, const std::string& payload_json,
                               nanoseconds call_limit) {
  if (!nlohmann::json::accept(payload_json)) return Fail(Error("encode dry ask payload: not valid JSON"));
  // Starts before the load, so a load that takes 4 s leaves the ask 11 s at most, or call_limit if
  // that is shorter.
  auto limited = WithTimeout(ctx, 15s);
  WasmRuntime rt(std::filesystem::path(path).parent_path().string());
  if (auto st = rt.Load(id, version, path); !st) {
    limited.second();
    return Fail(Errorw(fmt::format("load module: {}", st.error()), {st.error()}));
  }
  eventbus::Event e{.ID = "first-load-check", .Type = type, .Timestamp = clock::Now(), .Payload = payload_json};
  auto asked = WithTimeout(limited.first, call_limit);
  // A queue wait of zero makes the ask run under the context given, so both limits above reach the
  // engine.
  auto out = rt.handle(asked.first, id, nanoseconds::zero(), e, /*dry=*/true);
  asked.second();
  limited.second();
  return out;
}

}  // namespace cv::wasmrt
