#include "internal/pages/pluginjobs/plugin_job.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "internal/auth/middleware.h"
#include "platform/http/request.h"
#include "internal/auth/service.h"
#include "internal/db/db.h"
#include "internal/db/uuid.h"
#include "internal/eventbus/bus.h"
#include "internal/logging/logger.h"
#include "internal/pages/deps.h"
#include "internal/pluginreg/entry_views_repo.h"
#include "internal/plugins/job_call.h"
#include "internal/plugins/manifest/installed.h"
#include "internal/wasmrt/uploads.h"

namespace cv::pages::pluginjobs {

const Error ErrPluginJobsBusy("plugin already runs its maximum number of jobs");

pluginJobRegistry::Clock::time_point pluginJobRegistry::now() const { return now_ ? now_() : Clock::now(); }

void pluginJobRegistry::SetNowForTest(std::function<Clock::time_point()> now) {
  std::lock_guard lk(mu_);
  now_ = std::move(now);
}

size_t pluginJobRegistry::SizeForTest() {
  std::lock_guard lk(mu_);
  expireLocked();
  return jobs_.size();
}

void pluginJobRegistry::expireLocked() {
  const auto t = now();
  std::erase_if(jobs_, [&](const auto& kv) {
    return kv.second.state != pluginJobState::kRunning && t - kv.second.finishedAt > kResultTTL;
  });
}

Result<std::string> pluginJobRegistry::reserve(const std::string& plugin, const std::string& route, CancelFunc cancel) {
  auto id = db::RandomHex(16);
  if (!id) return Fail(id.error());
  std::lock_guard lk(mu_);
  expireLocked();
  size_t mine = 0, all = 0;
  for (const auto& [_, j] : jobs_) {
    if (j.state != pluginJobState::kRunning) continue;
    ++all;
    if (j.pluginID == plugin) ++mine;
  }
  if (mine >= kPerPlugin || all >= kTotal) return Fail(ErrPluginJobsBusy);
  pluginJob& j = jobs_[*id];
  j.id = *id;
  j.pluginID = plugin;
  j.route = route;
  j.lastPoll = now();
  j.cancel = std::move(cancel);
  return *id;
}

void pluginJobRegistry::attachChat(const std::string& id, std::optional<pluginChatInterim> chat) {
  std::lock_guard lk(mu_);
  if (auto it = jobs_.find(id); it != jobs_.end()) it->second.chat = std::move(chat);
}

void pluginJobRegistry::progress(const std::string& id, int pct, const std::string& key) {
  std::lock_guard lk(mu_);
  auto it = jobs_.find(id);
  if (it == jobs_.end() || it->second.state != pluginJobState::kRunning) return;
  it->second.pct = std::clamp(pct, 0, 100);
  if (!key.empty()) it->second.key = key;
}

void pluginJobRegistry::finish(const std::string& id, std::optional<pluginview::Document> doc, std::string redirect,
                               std::optional<Error> err) {
  std::lock_guard lk(mu_);
  auto it = jobs_.find(id);
  if (it == jobs_.end() || it->second.state != pluginJobState::kRunning) return;
  pluginJob& j = it->second;
  j.state = err ? pluginJobState::kFailed : pluginJobState::kDone;
  if (!err) {
    j.doc = std::move(doc);
    j.redirect = std::move(redirect);
  }
  j.finishedAt = now();
  j.cancel();
  capUnfetchedLocked(j.pluginID);
}

void pluginJobRegistry::capUnfetchedLocked(const std::string& plugin) {
  for (;;) {
    size_t n = 0;
    auto oldest = jobs_.end();
    for (auto it = jobs_.begin(); it != jobs_.end(); ++it) {
      if (it->second.pluginID != plugin || it->second.state == pluginJobState::kRunning) continue;
      ++n;
      if (oldest == jobs_.end() || it->second.finishedAt < oldest->second.finishedAt) oldest = it;
    }
    if (n <= kUnfetched) return;
    jobs_.erase(oldest);
  }
}

void pluginJobRegistry::drop(const std::string& id) {
  std::lock_guard lk(mu_);
  if (auto it = jobs_.find(id); it != jobs_.end() && it->second.state != pluginJobState::kRunning) jobs_.erase(it);
}

bool pluginJobRegistry::abandon(const std::string& id) {
  std::lock_guard lk(mu_);
  expireLocked();
  auto it = jobs_.find(id);
  if (it == jobs_.end()) return true;
  if (it->second.state != pluginJobState::kRunning) return false;
  if (now() - it->second.lastPoll <= kUnpolledTTL) return false;
  it->second.cancel();
  jobs_.erase(it);
  return true;
}

std::optional<std::string> pluginJobRegistry::owner(const std::string& id, const std::string& route) {
  std::lock_guard lk(mu_);
  expireLocked();
  auto it = jobs_.find(id);
  if (it == jobs_.end() || it->second.route != route) return std::nullopt;
  return it->second.pluginID;
}

int pluginJobRegistry::cancelRunning(const std::string& plugin, const std::string& route) {
  std::lock_guard lk(mu_);
  int n = 0;
  for (auto it = jobs_.begin(); it != jobs_.end();) {
    pluginJob& j = it->second;
    if (j.state == pluginJobState::kRunning && j.pluginID == plugin && j.route == route) {
      j.cancel();
      it = jobs_.erase(it);
      ++n;
    } else {
      ++it;
    }
  }
  return n;
}

int pluginJobRegistry::cancelAll() {
  std::lock_guard lk(mu_);
  int n = 0;
  for (auto it = jobs_.begin(); it != jobs_.end();) {
    if (it->second.state == pluginJobState::kRunning) {
      it->second.cancel();
      it = jobs_.erase(it);
      ++n;
    } else {
      ++it;
    }
  }
  return n;
}

pluginJobRead pluginJobRegistry::poll(const std::string& id, const std::string& plugin, const std::string& route,
                                      bool consume) {
  std::lock_guard lk(mu_);
  expireLocked();
  pluginJobRead out;
  auto it = jobs_.find(id);
  if (it == jobs_.end() || it->second.pluginID != plugin || it->second.route != route) return out;
  pluginJob& j = it->second;
  j.lastPoll = now();
  out.found = true;
  out.state = j.state;
  out.pct = j.pct;
  out.key = j.key;
  out.doc = j.doc;
  out.redirect = j.redirect;
  out.chat = j.chat;
  if (!consume) return out;
  if (j.state != pluginJobState::kRunning) {
    jobs_.erase(it);
    return out;
  }
  out.unchanged = j.shown && j.shownPct == j.pct && j.shownKey == j.key;
  j.shown = true;
  j.shownPct = j.pct;
  j.shownKey = j.key;
  return out;
}

void pluginJobRegistry::taskStarted() {
  std::lock_guard lk(mu_);
  ++tasks_;
}

void pluginJobRegistry::taskEnded() {
  {
    std::lock_guard lk(mu_);
    --tasks_;
  }
  idle_.notify_all();
}

bool pluginJobRegistry::Wait(const Context& ctx) {
  std::unique_lock lk(mu_);
  return idle_.wait(lk, ctx.Token(), [&] { return tasks_ == 0; });
}

pluginJobRegistry& PluginJobs() {
  static auto* r = new pluginJobRegistry();  // outlives the job tasks at exit
  return *r;
}

namespace {

using Json = nlohmann::json;

// What the ask task hands the job task.
struct askResult {
  std::mutex mu;
  std::condition_variable_any cv;
  bool ready = false;
  Result<eventbus::AskAnswer> got = Fail(Error("plugin job panicked"));
};

std::optional<pluginChatInterim> chatOf(const Json& params) {
  auto t = params.find("turns");
  if (t == params.end() || !t->is_array()) return std::nullopt;
  pluginChatInterim c;
  for (const Json& turn : *t) {
    if (!turn.is_object()) continue;
    auto role = turn.find("role"), text = turn.find("text");
    if (role != turn.end() && role->is_string() && text != turn.end() && text->is_string()) {
      c.turns.push_back({role->get<std::string>(), text->get<std::string>()});
    }
  }
  if (auto a = params.find("action"); a != params.end() && a->is_string()) c.action = a->get<std::string>();
  if (auto f = params.find("form"); f != params.end() && f->is_object()) {
    if (auto q = f->find("question"); q != f->end() && q->is_string()) c.question = q->get<std::string>();
  }
  return c;
}

struct jobTask {
  std::string id, plugin, route, event, payload;
  std::vector<std::string> uploads;
  pluginview::Context decode;
  pluginJobDone done;
  std::shared_ptr<db::DB> db;
  std::shared_ptr<plugins::JobCallScope> scope;  // the job's context with its marker
  std::shared_ptr<agentaction::OperatorScope> op;  // the operator bound to that same context
  CancelFunc cancel;                              // of the job's deadline

  void run() {
    auto& reg = PluginJobs();
    const Context& ctx = scope->context();
    auto result = std::make_shared<askResult>();
    reg.taskStarted();
    std::thread([result, ctx, db = db, plugin = plugin, event = event, payload = payload] {
      auto& reg = PluginJobs();
      Result<eventbus::AskAnswer> got = Fail(Error("plugin job panicked"));
      try {
        got = eventbus::SharedBus(db).AskPlugin(ctx, plugin, event, payload);
      } catch (const std::exception& e) {
        logging::L().Errorf("pages.pluginJobAsk: panic: {}", e.what());
      } catch (...) {
        logging::L().Errorf("pages.pluginJobAsk: panic");
      }
      {
        std::lock_guard lk(result->mu);
        result->got = std::move(got);
        result->ready = true;
      }
      result->cv.notify_all();
      reg.taskEnded();
    }).detach();

    std::unique_lock lk(result->mu);
    for (;;) {
      if (result->cv.wait_for(lk, ctx.Token(), std::chrono::seconds(1), [&] { return result->ready; })) break;
      if (ctx.Done()) {
        lk.unlock();
        Error err = ctx.Err().value_or(Error("job cancelled"));
        logging::L().Warnf("plugin job {} {} ({}): {}", plugin, event, route, err);
        reg.finish(id, std::nullopt, "", err);
        return;
      }
      lk.unlock();
      if (reg.abandon(id)) {
        logging::L().Infof("plugin job {} {} ({}): nobody polled it; cancelled", plugin, event, route);
        return;
      }
      lk.lock();
    }
    Result<eventbus::AskAnswer> got = std::move(result->got);
    lk.unlock();
    std::optional<pluginview::Document> doc;
    std::string redirect;
    std::optional<Error> err;
    if (!got) {
      err = got.error();
    } else if (!got->Answered) {
      err = Error("plugin gave no answer");
    } else if (auto a = pluginview::DecodeJobResult(got->Answer, decode); !a) {
      err = a.error();
    } else {
      doc = std::move(a->document);
      redirect = a->redirect;
    }
    if (err) logging::L().Warnf("plugin job {} {} ({}): {}", plugin, event, route, *err);
    if (done) done(id, doc, redirect, err);
    reg.finish(id, std::move(doc), std::move(redirect), std::move(err));
  }

  // Every way out: the uploads go, the context ends, the task is counted off.
  void operator()() {
    try {
      run();
    } catch (const std::exception& e) {
      logging::L().Errorf("pages.pluginJob: panic: {}", e.what());
    } catch (...) {
      logging::L().Errorf("pages.pluginJob: panic");
    }
    wasmrt::ReleaseUploads(plugin, uploads);
    cancel();
    op.reset();
    scope.reset();
    PluginJobs().taskEnded();
  }
};

}  // namespace

Result<std::string> startPluginJob(const Context& ctx, const Deps& deps, const pluginreg::PageEntryRow& entry,
                                   const std::string& event, const std::string& params,
                                   std::vector<std::string> uploads, pluginview::Context decode, pluginJobDone done,
                                   std::optional<agentaction::BoundOperator> op) {
  (void)ctx;  // the job outlives the request and keeps nothing of its cancellation
  Json payload = Json::parse(params, nullptr, false);
  if (!payload.is_object()) return Fail(Errorf("plugin job {}: parameters are not a JSON object", event));
  std::optional<plugins::manifest::Manifest> manifest;
  if (deps.Db) {
    auto m = plugins::manifest::InstalledManifest(Context::Background(), *deps.Db, entry.PluginID);
    if (!m) {
      logging::L().Warnf("plugin job {}: manifest unreadable, using the default long-call limit: {}", entry.PluginID,
                         m.error());
    } else {
      manifest = std::move(*m);
    }
  }
  const std::chrono::seconds deadline{manifest.value_or(plugins::manifest::Manifest{}).EffectiveLimits("windows").LongCallS};
  auto [job_ctx, cancel] = WithTimeout(Context::Background(), deadline);
  auto id = PluginJobs().reserve(entry.PluginID, entry.Route, cancel);
  if (!id) {
    cancel();
    return Fail(id.error());
  }
  PluginJobs().attachChat(*id, chatOf(payload));
  payload["job_id"] = *id;
  auto own = std::make_shared<std::set<std::string, std::less<>>>(decode.own_keys);
  plugins::JobCall call{
      .Deadline = deadline,
      .Progress = [job = *id, own](int pct, std::string key) -> Status {
        if (!key.empty() && !own->contains(key)) {
          return Fail(Errorf("progress key \"{}\" is not in this plugin's own locale bundle", key));
        }
        PluginJobs().progress(job, pct, key);
        return Ok();
      }};
  jobTask task{.id = *id,
               .plugin = entry.PluginID,
               .route = entry.Route,
               .event = event,
               .payload = payload.dump(),
               .uploads = std::move(uploads),
               .decode = std::move(decode),
               .done = std::move(done),
               .db = deps.Db,
               .scope = std::make_shared<plugins::JobCallScope>(job_ctx, std::move(call)),
               .cancel = cancel};
  if (op && op->Live) {
    task.op = std::make_shared<agentaction::OperatorScope>(task.scope->context(), std::move(op->Op), std::move(op->Live),
                                                           op->ReadOnly, true);
  }
  PluginJobs().taskStarted();
  std::thread(std::move(task)).detach();
  return *id;
}

std::optional<agentaction::BoundOperator> JobOperator(const Deps& deps, http::Request& r, bool read_only) {
  auto user = auth::FromContext(r);
  std::string session = auth::SessionKey(r);
  auto token = r.Cookie(auth::kSessionCookie);
  if (!user || user->ID.empty() || session.empty() || !deps.AuthSvc || !token || token->empty()) return std::nullopt;
  auto req = db::RandomHex(8);
  if (!req) return std::nullopt;
  auto check = deps.AuthSvc->SessionCheck(*token);
  auto live = [check = std::move(check), id = user->ID, role = user->Role](const Context& ctx) {
    auto now = check(ctx);
    return now && now->ID == id && now->Role == role;
  };
  return agentaction::BoundOperator{{user->ID, user->Role, std::move(session), std::move(*req)}, std::move(live),
                                    read_only};
}

}  // namespace cv::pages::pluginjobs
