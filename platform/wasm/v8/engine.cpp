// Built as C++17, with V8's headers (libnode), which no file outside
// platform/wasm includes.
#include "platform/wasm/engine.h"

#include <node.h>
#include <pthread.h>
#include <sys/mman.h>
#include <v8.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include "platform/wasm/decode.h"
#include "platform/wasm/engine_internal.h"
#include "platform/wasm/v8/v8_engine.h"

namespace cv::wasm {

namespace internal {

using Clock = std::chrono::steady_clock;

namespace {

// The foreground tasks V8 posts for one isolate; its engine thread runs them
// between runs.
class taskQueue final : public v8::TaskRunner {
 public:
  void PostTask(std::unique_ptr<v8::Task> t) override { push(std::move(t), 0); }
  void PostNonNestableTask(std::unique_ptr<v8::Task> t) override { push(std::move(t), 0); }
  void PostDelayedTask(std::unique_ptr<v8::Task> t, double s) override { push(std::move(t), s); }
  void PostNonNestableDelayedTask(std::unique_ptr<v8::Task> t, double s) override { push(std::move(t), s); }
  void PostIdleTask(std::unique_ptr<v8::IdleTask>) override {}
  bool IdleTasksEnabled() override { return false; }
  bool NonNestableTasksEnabled() const override { return true; }
  bool NonNestableDelayedTasksEnabled() const override { return true; }

  void SetWake(std::function<void()> wake) {
    std::lock_guard lk(mu_);
    wake_ = std::move(wake);
  }
  // The first task that is due, or null; next becomes the time of the
  // earliest one left.
  std::unique_ptr<v8::Task> Take(Clock::time_point now, Clock::time_point& next) {
    std::lock_guard lk(mu_);
    std::unique_ptr<v8::Task> due;
    for (auto it = tasks_.begin(); it != tasks_.end(); ++it) {
      if (!due && it->first <= now) {
        due = std::move(it->second);
        tasks_.erase(it);
        break;
      }
    }
    for (const auto& t : tasks_) next = std::min(next, t.first);
    return due;
  }

 private:
  void push(std::unique_ptr<v8::Task> t, double seconds) {
    std::function<void()> wake;
    {
      std::lock_guard lk(mu_);
      auto at = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
      tasks_.emplace_back(at, std::move(t));
      wake = wake_;
    }
    if (wake) wake();
  }

  std::mutex mu_;
  std::vector<std::pair<Clock::time_point, std::unique_ptr<v8::Task>>> tasks_;
  std::function<void()> wake_;
};

class delegate final : public node::IsolatePlatformDelegate {
 public:
  explicit delegate(std::shared_ptr<taskQueue> q) : q_(std::move(q)) {}
  std::shared_ptr<v8::TaskRunner> GetForegroundTaskRunner() override { return q_; }
  bool IdleTasksEnabled() override { return false; }

 private:
  std::shared_ptr<taskQueue> q_;
};

// Marks the engine's own threads. A thread key, not thread_local: this module
// is loaded while the program runs, and thread-local data of such a module is
// allocated on demand, which the sanitizer build's leak checker misreads.
pthread_key_t engineThreadKey() {
  static const pthread_key_t key = [] {
    pthread_key_t k;
    pthread_key_create(&k, nullptr);
    return k;
  }();
  return key;
}
bool onEngineThread() { return pthread_getspecific(engineThreadKey()) != nullptr; }

}  // namespace

// The engine thread of an isolate.
class engineThread final : public Worker {
 public:
  engineThread();
  ~engineThread() override;
  engineThread(const engineThread&) = delete;
  engineThread& operator=(const engineThread&) = delete;

  void Do(const std::function<void(Worker&)>& fn) override;
  void CollectAfter() override { collect_ = true; }
  v8::MaybeLocal<v8::WasmModuleObject> ModuleObject(const Module& m) override;
  v8::Local<v8::Context> context() override { return ctx_.Get(iso); }
  v8::Local<v8::Function> instanceConstructor() override { return ctor_.Get(iso); }

 private:
  void loop();
  void drain();

  std::mutex mu_;
  std::condition_variable cv_;
  const std::function<void(Worker&)>* job_ = nullptr;
  bool ready_ = false, quit_ = false, posted_ = false;
  bool collect_ = false;  // set by the job, read by the thread after it
  std::shared_ptr<taskQueue> tasks_ = std::make_shared<taskQueue>();
  delegate del_{tasks_};
  v8::Global<v8::Context> ctx_;
  v8::Global<v8::Function> ctor_;
  // The last modules run here, most recent first; few, since each keeps its
  // compiled code alive.
  std::vector<std::pair<uint64_t, v8::Global<v8::WasmModuleObject>>> modules_;
  Clock::time_point next_task_ = Clock::time_point::max();
  std::thread thread_;
};

namespace {

// Stops runs at their deadline or cancellation from a thread of its own:
// compiled code checks for an interrupt at every loop and call, so this is
// what ends a guest that never calls the host.
class watchdog {
 public:
  struct Watch {
    Worker* w;
    Clock::time_point deadline;
    const std::function<bool()>* cancelled;
    bool fired = false;
  };

  void Add(Watch* x) {
    std::lock_guard lk(mu_);
    if (!thread_.joinable()) thread_ = std::thread([this] { loop(); });
    active_.push_back(x);
    cv_.notify_one();
  }
  bool Fired(const Watch* x) {
    std::lock_guard lk(mu_);
    return x->fired;
  }
  // After it, the watch is never fired again.
  bool Remove(Watch* x) {
    std::lock_guard lk(mu_);
    active_.erase(std::remove(active_.begin(), active_.end(), x), active_.end());
    return x->fired;
  }

 private:
  void loop() {
    std::unique_lock lk(mu_);
    for (;;) {
      auto now = Clock::now();
      auto wake = Clock::time_point::max();
      for (Watch* x : active_) {
        if (x->fired) continue;
        if (now >= x->deadline || (x->cancelled && (*x->cancelled)())) {
          x->fired = true;
          x->w->iso->TerminateExecution();
          continue;
        }
        wake = std::min(wake, x->deadline);
        // A cancellation is looked for every few milliseconds.
        if (x->cancelled) wake = std::min(wake, now + std::chrono::milliseconds(5));
      }
      if (wake == Clock::time_point::max()) {
        cv_.wait(lk);
      } else {
        cv_.wait_until(lk, wake);
      }
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Watch*> active_;
  std::thread thread_;
};

// The engine threads: at most kMaxConcurrentRuns leased at once; an engine
// thread that itself asks for one (a host function that runs a guest) is
// never kept waiting by that bound.
class pool {
 public:
  Worker* Acquire() {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return !idle_.empty() || total_ < kMaxConcurrentRuns || onEngineThread(); });
    if (!idle_.empty()) {
      Worker* w = idle_.back().release();
      idle_.pop_back();
      return w;
    }
    ++total_;
    lk.unlock();
    return new engineThread();
  }
  void Release(Worker* w) {
    if (w->poisoned) {
      delete w;
      std::lock_guard lk(mu_);
      --total_;
      cv_.notify_one();
      return;
    }
    std::lock_guard lk(mu_);
    idle_.emplace_back(w);
    cv_.notify_one();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::unique_ptr<Worker>> idle_;
  int total_ = 0;
};

struct engine {
  engine() {
    // Set once, before anything else of V8 runs: the memory cap, and none of
    // the features the decoder refuses anyway.
    v8::V8::SetFlagsFromString(
        "--wasm-max-mem-pages=1024 --no-experimental-wasm-simd --no-experimental-wasm-threads "
        "--no-experimental-wasm-eh");
    unsigned cpus = std::max(1u, std::min(4u, std::thread::hardware_concurrency()));
    platform = node::MultiIsolatePlatform::Create(static_cast<int>(cpus));
    v8::V8::InitializePlatform(platform.get());
    v8::V8::Initialize();
    allocator.reset(v8::ArrayBuffer::Allocator::NewDefaultAllocator());
  }
  std::unique_ptr<node::MultiIsolatePlatform> platform;
  std::unique_ptr<v8::ArrayBuffer::Allocator> allocator;
  pool workers;
  watchdog dog;
};

// Never torn down: V8 cannot be set up again once disposed, and its threads
// outlive the program's static objects.
engine& E() {
  static engine* e = new engine();
  return *e;
}

}  // namespace

engineThread::engineThread() {
  thread_ = std::thread([this] { loop(); });
  std::unique_lock lk(mu_);
  cv_.wait(lk, [&] { return ready_; });
}

engineThread::~engineThread() {
  {
    std::lock_guard lk(mu_);
    quit_ = true;
    cv_.notify_all();
  }
  thread_.join();
}

void engineThread::Do(const std::function<void(Worker&)>& fn) {
  std::unique_lock lk(mu_);
  job_ = &fn;
  cv_.notify_all();
  cv_.wait(lk, [&] { return job_ == nullptr; });
}

v8::MaybeLocal<v8::WasmModuleObject> engineThread::ModuleObject(const Module& m) {
  constexpr size_t kKept = 8;
  for (size_t i = 0; i < modules_.size(); ++i) {
    if (modules_[i].first != m.serial) continue;
    std::rotate(modules_.begin(), modules_.begin() + static_cast<std::ptrdiff_t>(i),
                modules_.begin() + static_cast<std::ptrdiff_t>(i) + 1);
    return modules_.front().second.Get(iso);
  }
  v8::Local<v8::WasmModuleObject> mo;
  if (!v8::WasmModuleObject::FromCompiledModule(iso, *m.compiled).ToLocal(&mo)) return {};
  if (modules_.size() >= kKept) modules_.pop_back();
  modules_.emplace(modules_.begin(), m.serial, v8::Global<v8::WasmModuleObject>(iso, mo));
  return mo;
}

void engineThread::drain() {
  v8::Isolate::Scope is(iso);
  v8::HandleScope hs(iso);
  v8::Context::Scope cs(context());
  for (;;) {
    next_task_ = Clock::time_point::max();
    auto t = tasks_->Take(Clock::now(), next_task_);
    if (!t) return;
    t->Run();
  }
}

void engineThread::loop() {
  pthread_setspecific(engineThreadKey(), this);
  tasks_->SetWake([this] {
    std::lock_guard lk(mu_);
    posted_ = true;
    cv_.notify_all();
  });
  v8::Isolate::CreateParams params;
  params.array_buffer_allocator = E().allocator.get();
  iso = v8::Isolate::Allocate();
  E().platform->RegisterIsolate(iso, &del_);
  v8::Isolate::Initialize(iso, params);
  {
    v8::Isolate::Scope is(iso);
    v8::HandleScope hs(iso);
    auto ctx = v8::Context::New(iso);
    v8::Context::Scope cs(ctx);
    auto wa = ctx->Global()->Get(ctx, v8::String::NewFromUtf8Literal(iso, "WebAssembly")).ToLocalChecked();
    auto ctor = wa.As<v8::Object>()->Get(ctx, v8::String::NewFromUtf8Literal(iso, "Instance")).ToLocalChecked();
    ctx_.Reset(iso, ctx);
    ctor_.Reset(iso, ctor.As<v8::Function>());
  }
  std::unique_lock lk(mu_);
  ready_ = true;
  cv_.notify_all();
  for (;;) {
    if (job_) {
      const auto* job = job_;
      lk.unlock();
      {
        v8::Isolate::Scope is(iso);
        v8::HandleScope hs(iso);
        v8::Context::Scope cs(context());
        (*job)(*this);
      }
      lk.lock();
      job_ = nullptr;
      cv_.notify_all();
      if (collect_ && !poisoned) {
        // A large memory of a finished instance is given back now, not when
        // the heap of small objects next fills.
        collect_ = false;
        lk.unlock();
        {
          v8::Isolate::Scope is(iso);
          iso->LowMemoryNotification();
        }
        lk.lock();
      }
    }
    if (quit_) break;
    if (posted_ || next_task_ <= Clock::now()) {
      posted_ = false;
      if (!poisoned) {
        lk.unlock();
        drain();
        lk.lock();
      }
      continue;
    }
    if (next_task_ == Clock::time_point::max()) {
      cv_.wait(lk);
    } else {
      cv_.wait_until(lk, next_task_);
    }
  }
  lk.unlock();
  tasks_->SetWake(nullptr);
  iso->CancelTerminateExecution();
  ctx_.Reset();
  ctor_.Reset();
  modules_.clear();
  E().platform->UnregisterIsolate(iso);
  iso->Dispose();
}

Lease::Lease() : w(E().workers.Acquire()) {}
Lease::~Lease() { E().workers.Release(w); }

std::string ExceptionText(v8::Isolate* iso, const v8::TryCatch& tc) {
  if (tc.Exception().IsEmpty()) return "failed";
  v8::String::Utf8Value text(iso, tc.Exception());
  std::string s = *text ? *text : "failed";
  // "RangeError: WebAssembly.Instance(): ..." reads "...".
  for (const char* prefix : {"CompileError: ", "LinkError: ", "RuntimeError: ", "RangeError: ", "TypeError: "}) {
    if (s.rfind(prefix, 0) == 0) s.erase(0, std::strlen(prefix));
  }
  if (auto at = s.find("(): "); at != std::string::npos && at < 40) s.erase(0, at + 4);
  // A trap reads as it did under the interpreter, whose texts plug-in
  // authors and the till's logs know.
  static const std::pair<const char*, const char*> kTraps[] = {
      {"Maximum call stack size exceeded", "call stack exhausted"},
      {"divide by zero", "integer divide by zero"},
      {"remainder by zero", "integer divide by zero"},
      {"divide result unrepresentable", "integer overflow"},
      // V8 does not tell a float out of range (the interpreter's "integer
      // overflow") from a NaN.
      {"float unrepresentable in integer range", "invalid conversion to integer"},
      {"unreachable", "unreachable executed"},
      {"memory access out of bounds", "out of bounds memory access"},
      {"table index is out of bounds", "undefined table index"},
      {"null function or function signature mismatch", "indirect call signature mismatch"},
  };
  for (const auto& [v8text, ours] : kTraps) {
    if (s == v8text) return ours;
  }
  return s;
}

std::shared_ptr<Module> CompileModule(const uint8_t* data, size_t size, bool any_imports, std::string& error) {
  auto m = std::make_shared<Module>();
  m->info = Decode(data, size, any_imports);
  if (!m->info.error.empty()) {
    error = m->info.error;
    return nullptr;
  }
  if (m->info.initial_pages > kMaxMemoryPages) {
    // Refused when instantiated, like any instance the limit cannot hold.
    m->memory_error = "memory of " + std::to_string(m->info.initial_pages) + " pages exceeds the " +
                      std::to_string(kMaxMemoryPages) + "-page limit";
    return m;
  }
  std::string wire = WithHostExports(std::string_view(reinterpret_cast<const char*>(data), size), m->info);
  Lease lease;
  lease.w->Do([&](Worker& w) {
    v8::TryCatch tc(w.iso);
    v8::Local<v8::WasmModuleObject> mo;
    if (!v8::WasmModuleObject::Compile(w.iso, {reinterpret_cast<const uint8_t*>(wire.data()), wire.size()})
             .ToLocal(&mo)) {
      error = ExceptionText(w.iso, tc);
      return;
    }
    m->compiled = std::make_unique<v8::CompiledWasmModule>(mo->GetCompiledModule());
  });
  static std::atomic<uint64_t> serials{0};
  m->serial = ++serials;
  return m->compiled ? m : nullptr;
}

Watched::Watched(Worker& w, Clock::time_point deadline, const std::function<bool()>* cancelled)
    : watch_(new watchdog::Watch{&w, deadline, cancelled && *cancelled ? cancelled : nullptr}), w_(w) {
  E().dog.Add(static_cast<watchdog::Watch*>(watch_));
}

Watched::~Watched() {
  auto* x = static_cast<watchdog::Watch*>(watch_);
  if (E().dog.Remove(x)) w_.poisoned = true;
  delete x;
}

bool Watched::Fired() const { return E().dog.Fired(static_cast<const watchdog::Watch*>(watch_)); }

// ---- values between the guest and V8 ----

v8::Local<v8::Value> ToJS(v8::Isolate* iso, uint64_t bits, ValType t) {
  switch (t) {
    case ValType::kI32: return v8::Integer::New(iso, static_cast<int32_t>(bits));
    case ValType::kI64: return v8::BigInt::New(iso, static_cast<int64_t>(bits));
    case ValType::kF32: {
      float f;
      uint32_t b = static_cast<uint32_t>(bits);
      std::memcpy(&f, &b, 4);
      return v8::Number::New(iso, f);
    }
    case ValType::kF64: {
      double d;
      std::memcpy(&d, &bits, 8);
      return v8::Number::New(iso, d);
    }
  }
  return v8::Undefined(iso);
}

uint64_t FromJS(v8::Local<v8::Context> ctx, v8::Local<v8::Value> v, ValType t) {
  switch (t) {
    case ValType::kI32: return static_cast<uint32_t>(v->Int32Value(ctx).FromMaybe(0));
    case ValType::kI64: return v->IsBigInt() ? static_cast<uint64_t>(v.As<v8::BigInt>()->Int64Value()) : 0;
    case ValType::kF32: {
      float f = static_cast<float>(v->NumberValue(ctx).FromMaybe(0));
      uint32_t b;
      std::memcpy(&b, &f, 4);
      return b;
    }
    case ValType::kF64: {
      double d = v->NumberValue(ctx).FromMaybe(0);
      uint64_t b;
      std::memcpy(&b, &d, 8);
      return b;
    }
  }
  return 0;
}

namespace {

std::vector<uint64_t> resultsFromJS(v8::Local<v8::Context> ctx, v8::Local<v8::Value> v,
                                    const std::vector<ValType>& types) {
  std::vector<uint64_t> out;
  if (types.size() == 1) {
    out.push_back(FromJS(ctx, v, types[0]));
  } else if (types.size() > 1 && v->IsArray()) {
    auto arr = v.As<v8::Array>();
    for (uint32_t i = 0; i < types.size(); ++i) {
      v8::Local<v8::Value> e;
      out.push_back(arr->Get(ctx, i).ToLocal(&e) ? FromJS(ctx, e, types[i]) : 0);
    }
  }
  return out;
}

}  // namespace
}  // namespace internal

namespace {

using namespace internal;

class v8Memory final : public Memory {
 public:
  v8::Local<v8::WasmMemoryObject> obj;
  uint8_t* Span(uint32_t ptr, uint32_t len) override {
    static uint8_t empty = 0;
    if (len == 0) return &empty;
    if (obj.IsEmpty()) return nullptr;
    auto buf = obj->Buffer();
    if (uint64_t{ptr} + len > buf->ByteLength()) return nullptr;
    return static_cast<uint8_t*>(buf->Data()) + ptr;
  }
  uint64_t Size() const override { return obj.IsEmpty() ? 0 : obj->Buffer()->ByteLength(); }
};

// An instance that ends with more memory than this has its memory collected
// at once.
constexpr uint64_t kCollectAbove = 16 << 20;
constexpr size_t kPrefaultBytes = 4 << 20;

class v8Call;

// One imported function of a run: a host function, or for an unknown WASI
// function (f null) the ENOSYS answer.
struct binding {
  std::string module, name;
  const HostFunc* f = nullptr;
  v8Call* c = nullptr;
};

class v8Call final : public RunCall {
 public:
  explicit v8Call(const RunOptions& o) : RunCall(o) {}
  Memory& memory() override { return mem_; }
  v8Memory mem_;
};

// Every host call of a guest comes through here. A host function that ended
// the run throws, which unwinds the guest to the run.
void trampoline(const v8::FunctionCallbackInfo<v8::Value>& info) {
  v8::Isolate* iso = info.GetIsolate();
  v8::HandleScope hs(iso);
  auto* b = static_cast<binding*>(info.Data().As<v8::External>()->Value());
  if (!b->f) {
    info.GetReturnValue().Set(static_cast<int32_t>(kErrnoNoSys));
    return;
  }
  auto ctx = iso->GetCurrentContext();
  uint64_t args[16] = {};
  uint64_t res[4] = {};
  const auto& params = b->f->params;
  for (size_t i = 0; i < params.size() && i < 16; ++i) args[i] = FromJS(ctx, info[static_cast<int>(i)], params[i]);
  b->f->fn(*b->c, args, res);
  if (!b->c->pending.empty()) {
    iso->ThrowException(v8::Exception::Error(
        v8::String::NewFromUtf8(iso, b->c->pending.c_str()).FromMaybe(v8::Local<v8::String>())));
    return;
  }
  if (b->f->results.size() == 1) info.GetReturnValue().Set(ToJS(iso, res[0], b->f->results[0]));
}

bool sameSignature(const HostFunc& f, const FuncSig& s) {
  return s.numeric && f.params == s.params && f.results == s.results;
}

RunOutcome failed(RunStatus status, std::string message) {
  RunOutcome out;
  out.status = status;
  out.message = std::move(message);
  return out;
}

// Maps a fresh instance's memory writable up front (the first few MiB of
// it). A guest reads zeroed memory before it writes there, which maps the
// kernel's zero page first and copies it on the write; that copy flushes the
// page from every processor the process runs on, which on a busy till costs
// more than the whole run.
void prefault(v8Memory& mem) {
  auto buf = mem.obj->Buffer();
  size_t len = std::min<size_t>(buf->ByteLength(), kPrefaultBytes);
  if (len > 0) madvise(buf->Data(), len, MADV_POPULATE_WRITE);  // advice: a kernel without it just says no
}

// Resolves the module's imports against WASI and the host module; the
// failure when one is unknown or of another signature.
std::optional<RunOutcome> link(const Module& m, const RunOptions& o, std::vector<binding>& out) {
  for (const auto& imp : m.info.imports) {
    const std::string qualified = imp.module + "." + imp.name;
    const HostFunc* f = nullptr;
    if (imp.module == "wasi_snapshot_preview1") {
      f = WasiModule().Find(imp.name);
      if (!f) {
        // An unknown WASI function answers ENOSYS rather than failing the
        // link, as a host without that facility would.
        bool errnoShaped = imp.sig.numeric && imp.sig.results == std::vector<ValType>{ValType::kI32};
        if (!errnoShaped) return failed(RunStatus::kInstantiate, "unknown import " + qualified);
        out.push_back(binding{imp.module, imp.name, nullptr, nullptr});
        continue;
      }
    } else if (o.host && imp.module == o.host->name) {
      f = o.host->Find(imp.name);
    }
    if (!f) return failed(RunStatus::kInstantiate, "unknown import " + qualified);
    if (!sameSignature(*f, imp.sig)) return failed(RunStatus::kInstantiate, "import " + qualified + ": signature mismatch");
    out.push_back(binding{imp.module, imp.name, f, nullptr});
  }
  return std::nullopt;
}

RunOutcome runOn(Worker& w, const Module& m, const RunOptions& o, std::vector<binding>& links) {
  v8::Isolate* iso = w.iso;
  auto ctx = w.context();
  v8Call c(o);
  Watched watched(w, o.deadline, &o.cancelled);
  v8::TryCatch tc(iso);
  // How the run ended when V8 gave up on a step: fallback for what V8
  // itself threw.
  auto ended = [&](RunStatus fallback) {
    if (tc.HasTerminated() || watched.Fired()) {
      return Clock::now() >= o.deadline ? failed(RunStatus::kDeadline, "deadline reached")
                                         : failed(RunStatus::kCancelled, "cancelled");
    }
    if (c.end == HostEnd::kExit) {
      RunOutcome out = failed(RunStatus::kExited, "");
      out.exit_code = c.exit_code;
      return out;
    }
    if (c.end == HostEnd::kDeadline) return failed(RunStatus::kDeadline, "deadline reached");
    if (!c.pending.empty()) return failed(RunStatus::kTrapped, c.pending);
    return failed(fallback, ExceptionText(iso, tc));
  };

  v8::Local<v8::WasmModuleObject> mo;
  if (!w.ModuleObject(m).ToLocal(&mo)) return ended(RunStatus::kInstantiate);
  auto imports = v8::Object::New(iso);
  std::map<std::string, v8::Local<v8::Object>> modules;
  for (auto& b : links) {
    b.c = &c;
    auto& obj = modules[b.module];
    if (obj.IsEmpty()) {
      obj = v8::Object::New(iso);
      imports->Set(ctx, v8::String::NewFromUtf8(iso, b.module.c_str()).ToLocalChecked(), obj).Check();
    }
    v8::Local<v8::Function> fn;
    if (!v8::Function::New(ctx, trampoline, v8::External::New(iso, &b)).ToLocal(&fn)) return ended(RunStatus::kInstantiate);
    obj->Set(ctx, v8::String::NewFromUtf8(iso, b.name.c_str()).ToLocalChecked(), fn).Check();
  }
  v8::Local<v8::Value> argv[2] = {mo, imports};
  v8::Local<v8::Object> inst;
  if (!w.instanceConstructor()->NewInstance(ctx, 2, argv).ToLocal(&inst)) return ended(RunStatus::kInstantiate);
  struct bigMemory {
    Worker& w;
    v8Memory& mem;
    ~bigMemory() {
      if (mem.Size() > kCollectAbove) w.CollectAfter();
    }
  } collect{w, c.mem_};
  v8::Local<v8::Value> ev;
  if (!inst->Get(ctx, v8::String::NewFromUtf8Literal(iso, "exports")).ToLocal(&ev)) return ended(RunStatus::kInstantiate);
  auto exports = ev.As<v8::Object>();
  auto exported = [&](std::string_view name) {
    v8::Local<v8::Value> v;
    auto key = v8::String::NewFromUtf8(iso, name.data(), v8::NewStringType::kNormal, static_cast<int>(name.size()));
    if (!exports->Get(ctx, key.ToLocalChecked()).ToLocal(&v)) return v8::Local<v8::Value>();
    return v;
  };
  if (m.info.has_memory) {
    auto mem = exported(kMemoryExport);
    if (!mem.IsEmpty() && mem->IsWasmMemoryObject()) {
      c.mem_.obj = mem.As<v8::WasmMemoryObject>();
      prefault(c.mem_);
    }
  }
  if (m.info.has_start) {
    auto start = exported(kStartExport);
    if (start.IsEmpty() || !start->IsFunction()) return failed(RunStatus::kInstantiate, "no start function");
    if (start.As<v8::Function>()->Call(ctx, v8::Undefined(iso), 0, nullptr).IsEmpty()) return ended(RunStatus::kTrapped);
  }
  auto sig = m.info.func_exports.find(o.entry);
  auto fn = exported(o.entry);
  if (sig == m.info.func_exports.end() || fn.IsEmpty() || !fn->IsFunction()) {
    return failed(RunStatus::kInstantiate, "no exported function " + o.entry);
  }
  if (!sig->second.numeric) return failed(RunStatus::kInstantiate, "entry " + o.entry + " takes or gives references");
  std::vector<v8::Local<v8::Value>> args;
  for (size_t i = 0; i < sig->second.params.size(); ++i) {
    args.push_back(ToJS(iso, i < o.args.size() ? o.args[i] : 0, sig->second.params[i]));
  }
  v8::Local<v8::Value> result;
  if (!fn.As<v8::Function>()
           ->Call(ctx, v8::Undefined(iso), static_cast<int>(args.size()), args.data())
           .ToLocal(&result)) {
    return ended(RunStatus::kTrapped);
  }
  RunOutcome out;
  out.status = RunStatus::kReturned;
  out.results = resultsFromJS(ctx, result, sig->second.results);
  return out;
}

}  // namespace

CompileOutcome Compile(const uint8_t* data, size_t size) {
  CompileOutcome out;
  out.module = CompileModule(data, size, false, out.error);
  return out;
}

RunOutcome Run(const Module& module, const RunOptions& opts) {
  if (!module.memory_error.empty()) return failed(RunStatus::kInstantiate, module.memory_error);
  std::vector<binding> links;
  if (auto refused = link(module, opts, links)) return *refused;
  RunOutcome out;
  Lease lease;
  // Another run of the pool may have held the caller up past its limit.
  if (Clock::now() >= opts.deadline) return failed(RunStatus::kDeadline, "deadline reached");
  if (opts.cancelled && opts.cancelled()) return failed(RunStatus::kCancelled, "cancelled");
  lease.w->Do([&](Worker& w) { out = runOn(w, module, opts, links); });
  return out;
}

}  // namespace cv::wasm
