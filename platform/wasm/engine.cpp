// Built as C++17: the interpreter's headers do not compile as C++20 or later.
#include "platform/wasm/engine.h"

#include <wabt/binary-reader.h>
#include <wabt/error-formatter.h>
#include <wabt/feature.h>
#include <wabt/interp/binary-reader-interp.h>
#include <wabt/interp/interp.h>

#include <algorithm>
#include <atomic>
#include <optional>

#include "platform/wasm/engine_internal.h"

namespace cv::wasm {

namespace wi = wabt::interp;

// The interpreter runs a call to its end in one go; to run in slices we start
// the call ourselves, which needs three of the thread's private members. An
// explicit instantiation may name private members (the standard exempts it
// from access checks), which is how their addresses are taken here.
namespace {

// Each explicit instantiation below hands this template one private member of the thread, and the
// friend it defines returns that member's address. The tag only selects which Get is meant, so
// Get(FramesTag{}) yields the pointer to frames_ and thread.*Get(FramesTag{}) the vector itself.
template <typename Tag, typename Tag::type Member>
struct Expose {
  friend typename Tag::type Get(Tag) { return Member; }
};

// The type has to spell the member's signature as the interpreter's header declares it; a mismatch
// stops the build at the instantiation below instead of misbehaving at run time. The friend
// declaration is what lets a call of Get with this tag find the function by its argument. The
// other tags work the same way.
struct PushCallTag {
  using type = wi::RunResult (wi::Thread::*)(const wi::DefinedFunc&, wi::Trap::Ptr*);
  friend type Get(PushCallTag);
};
struct PushValuesTag {
  using type = void (wi::Thread::*)(const wi::ValueTypes&, const wi::Values&);
  friend type Get(PushValuesTag);
};
struct PopValuesTag {
  using type = void (wi::Thread::*)(const wi::ValueTypes&, wi::Values*);
  friend type Get(PopValuesTag);
};
struct FramesTag {
  using type = std::vector<wi::Frame> wi::Thread::*;
  friend type Get(FramesTag);
};
struct ValuesTag {
  using type = std::vector<wi::Value> wi::Thread::*;
  friend type Get(ValuesTag);
};

}  // namespace

template struct Expose<PushCallTag, &wi::Thread::PushCall>;
template struct Expose<PushValuesTag, &wi::Thread::PushValues>;
template struct Expose<PopValuesTag, &wi::Thread::PopValues>;
template struct Expose<FramesTag, &wi::Thread::frames_>;
template struct Expose<ValuesTag, &wi::Thread::values_>;

// Written only while Compile fills it in; after that it is handed out as const and shared, so a
// run copies desc before changing anything in it.
class Module {
 public:
  // The decoded module in the interpreter's own form. Start moves a copy of it into the store of
  // one instance.
  wi::ModuleDesc desc;
  // The most operand-stack values one instruction can add: a call's frame
  // (parameters and locals) or a call's results. Slices are sized by it so
  // that the value stack cannot outgrow its bound between two checks.
  uint64_t growth = 2;
};

const HostFunc* HostModule::Find(const std::string& func) const {
  for (const auto& f : funcs) {
    if (f.name == func) return &f;
  }
  return nullptr;
}

namespace {

// Compile decodes with this set and every instance's store is built with it, so the two agree on
// what a module may contain. A proposal not named here keeps the library's default.
wabt::Features supportedFeatures() {
  wabt::Features f;  // the 2.0 core: multi-value, bulk memory, reference types, ...
  f.disable_simd();
  f.disable_threads();
  f.disable_exceptions();
  f.disable_tail_call();
  f.disable_memory64();
  f.disable_multi_memory();
  f.disable_function_references();
  f.disable_gc();
  f.disable_relaxed_simd();
  f.disable_extended_const();
  f.disable_annotations();
  f.disable_code_metadata();
  return f;
}

// Two errors a and b give "a; b". The fallback text keeps the result non-empty even when the
// decoder failed without recording a message.
std::string joinErrors(const wabt::Errors& errors) {
  std::string out;
  for (const auto& e : errors) {
    if (!out.empty()) out += "; ";
    out += e.message;
  }
  return out.empty() ? "invalid module" : out;
}

// The switch covers all four enumerators; the return after it only serves a value outside them.
wabt::Type typeOf(ValType t) {
  switch (t) {
    case ValType::kI32: return wabt::Type::I32;
    case ValType::kI64: return wabt::Type::I64;
    case ValType::kF32: return wabt::Type::F32;
    case ValType::kF64: return wabt::Type::F64;
  }
  return wabt::Type::I32;
}

bool numeric(wabt::Type t) {
  return t == wabt::Type::I32 || t == wabt::Type::I64 || t == wabt::Type::F32 || t == wabt::Type::F64;
}

// 32-bit values come back zero-extended: an i32 of -1 gives 0x00000000ffffffff. A reference has no
// raw form here and reads as 0.
uint64_t toBits(const wi::Value& v, wabt::Type t) {
  switch (t) {
    case wabt::Type::I32: return v.Get<uint32_t>();
    case wabt::Type::I64: return v.Get<uint64_t>();
    case wabt::Type::F32: return v.Get<uint32_t>();  // the same bits
    case wabt::Type::F64: return v.Get<uint64_t>();
    default: return 0;
  }
}

// The inverse of toBits for the numeric types. For 32-bit types the upper half of bits is dropped,
// so a host function may leave anything there.
wi::Value fromBits(uint64_t bits, wabt::Type t) {
  switch (t) {
    case wabt::Type::I32: return wi::Value::Make(static_cast<uint32_t>(bits));
    case wabt::Type::F32: return wi::Value::Make(static_cast<uint32_t>(bits));
    default: return wi::Value::Make(bits);
  }
}

// How a host function ended the run, beyond a plain trap.
enum class HostEnd { kNone, kExit, kDeadline };

// The view of guest memory that host functions get. It owns nothing: the instance keeps the memory
// alive, and Start points mem at it once the instance exists.
class guestMemory final : public Memory {
 public:
  // Null until instantiation is done, and for good when the module has no memory; Span then
  // refuses every non-zero length and Size answers 0.
  wi::Memory* mem = nullptr;
  uint8_t* Span(uint32_t ptr, uint32_t len) override {
    static uint8_t empty = 0;
    if (len == 0) return &empty;
    // Bounds are checked against the current size on each call. With one page (65536 bytes), ptr
    // 65530 with len 6 passes and with len 7 gives nullptr.
    if (!mem || !mem->IsValidAccess(ptr, 0, len)) return nullptr;
    // The base is fetched afresh each time because growing the memory can move it; a pointer from
    // an earlier host call must not be kept.
    return mem->UnsafeData() + ptr;
  }
  uint64_t Size() const override { return mem ? mem->ByteSize() : 0; }
};

// The one object through which all host functions of an instance talk to its run. Exit, Trap and
// DeadlineReached stop nothing themselves: they record the end, the wrapper made by Bind turns it
// into a trap once the host function returns, and runSliced reads end_ to tell the cases apart.
class call final : public internal::RunCall {
 public:
  // Keeps references to both arguments and a pointer to the WASI settings inside opts, so the
  // owner must declare the store and the options before this object and must not move them.
  call(wi::Store& store, const RunOptions& opts) : store_(store), opts_(opts) { wasi.cfg = &opts.wasi; }

  Memory& memory() override { return memory_; }
  void Exit(int code) override {
    end_ = HostEnd::kExit;
    exit_code_ = code;
    // The text never reaches the caller; it has to be non-empty because Bind takes a non-empty
    // pending_trap_ as the sign that the run ended.
    pending_trap_ = "exit";
  }
  void Trap(std::string message) override { pending_trap_ = std::move(message); }
  void DeadlineReached() override {
    end_ = HostEnd::kDeadline;
    pending_trap_ = "deadline reached";
  }
  std::chrono::steady_clock::time_point Deadline() const override { return opts_.deadline; }
  bool Cancelled() const override { return opts_.cancelled && opts_.cancelled(); }
  void* User() const override { return opts_.user; }

  // Wraps a host function as the interpreter's; a function that ended the
  // run turns into a trap that unwinds the guest.
  wi::HostFunc::Ptr Bind(const HostFunc& f, const wi::FuncType& type) {
    // Only the address is captured, along with this, so the host module's function list must stay
    // in place for as long as the instance can be called.
    const HostFn* fn = &f.fn;
    return wi::HostFunc::New(store_, type,
                             [this, fn, type](wi::Thread&, const wi::Values& params, wi::Values& results,
                                              wi::Trap::Ptr* out_trap) -> wabt::Result {
                               // The arrays are zeroed and of fixed size: a host function gets up
                               // to 16 arguments and returns up to 4 results, and a result it does
                               // not set reads as 0.
                               uint64_t args[16] = {};
                               uint64_t res[4] = {};
                               for (size_t i = 0; i < params.size() && i < 16; ++i) {
                                 args[i] = toBits(params[i], type.params[i]);
                               }
                               (*fn)(*this, args, res);
                               // Checked before the results are copied, since a function that
                               // ended the run need not have set any.
                               if (!pending_trap_.empty()) {
                                 *out_trap = wi::Trap::New(store_, pending_trap_);
                                 return wabt::Result::Error;
                               }
                               for (size_t i = 0; i < results.size() && i < 4; ++i) {
                                 results[i] = fromBits(res[i], type.results[i]);
                               }
                               return wabt::Result::Ok;
                             });
  }

  guestMemory memory_;
  HostEnd end_ = HostEnd::kNone;
  int exit_code_ = 0;
  std::string pending_trap_;

 private:
  wi::Store& store_;
  const RunOptions& opts_;
};

// Bind converts by the guest's declared type while the host function reads by its own, so counts
// and types must be equal position by position before the two are joined.
bool sameSignature(const HostFunc& f, const wi::FuncType& type) {
  if (f.params.size() != type.params.size() || f.results.size() != type.results.size()) return false;
  for (size_t i = 0; i < f.params.size(); ++i) {
    if (typeOf(f.params[i]) != type.params[i]) return false;
  }
  for (size_t i = 0; i < f.results.size(); ++i) {
    if (typeOf(f.results[i]) != type.results[i]) return false;
  }
  return true;
}

RunOutcome failed(RunStatus status, std::string message) {
  RunOutcome out;
  out.status = status;
  out.message = std::move(message);
  return out;
}

// Runs one call of func in slices; the outcome of the run when it did not
// simply return.
bool runSliced(wi::Store& store, call& c, const RunOptions& opts, const wi::DefinedFunc::Ptr& func,
               const std::vector<uint64_t>& args, uint64_t growth, RunOutcome& out) {
  // Every call gets a fresh thread, so frames and operands never carry over from one call to the
  // next; what persists between calls lives in the store.
  wi::Thread thread(store);
  // The interpreter refuses a call when its frame list is full, so its
  // capacity is the call-depth bound. The value stack grows freely and is
  // bounded here.
  (thread.*Get(FramesTag{})).reserve(kMaxCallDepth);
  // A reference to the thread's own stack, so its size() below is always the current depth. The
  // reserve only saves early reallocations and is not the limit.
  std::vector<wi::Value>& values = thread.*Get(ValuesTag{});
  values.reserve(16 * 1024);
  const wi::FuncType& type = func->type();
  wi::Values params;
  for (size_t i = 0; i < type.params.size(); ++i) {
    // Missing arguments become 0 and surplus ones are ignored: args {7} for a function of two
    // parameters passes 7 and 0.
    params.push_back(fromBits(i < args.size() ? args[i] : 0, type.params[i]));
  }
  (thread.*Get(PushValuesTag{}))(type.params, params);
  wi::Trap::Ptr trap;
  // This only sets up the first frame; no guest instruction has run yet. If it traps, the loop is
  // skipped and the trap is reported at the end.
  wi::RunResult r = (thread.*Get(PushCallTag{}))(*func, &trap);
  // A slice of 0 would make no progress, so it counts as 1.
  const int slice = static_cast<int>(std::max<uint32_t>(opts.slice, 1));
  while (r == wi::RunResult::Ok) {
    // Tested before the first slice too, so a run whose deadline has already passed executes no
    // guest instruction.
    if (std::chrono::steady_clock::now() >= opts.deadline) {
      out = failed(RunStatus::kDeadline, "deadline reached");
      return false;
    }
    if (opts.cancelled && opts.cancelled()) {
      // A caller's context ends at its deadline too: when that is what
      // passed since the look above, the run reached its time limit.
      bool late = std::chrono::steady_clock::now() >= opts.deadline;
      out = late ? failed(RunStatus::kDeadline, "deadline reached") : failed(RunStatus::kCancelled, "cancelled");
      return false;
    }
    // The slice shrinks as the stack fills, so that even if every instruction added growth values
    // the bound would hold. With an empty stack and growth 20, 262144 / 20 allows 13107
    // instructions rather than the default 20000; with 44 values of room and growth 2, it allows
    // 22.
    uint64_t room = kMaxValueStack > values.size() ? kMaxValueStack - values.size() : 0;
    r = thread.Run(static_cast<int>(std::max<uint64_t>(1, std::min<uint64_t>(slice, room / growth))), &trap);
    // Once room is below growth, execution goes one instruction at a time, and a single one can
    // still step over the bound; this catches it right after.
    if (r == wi::RunResult::Ok && values.size() > kMaxValueStack) {
      out = failed(RunStatus::kTrapped, "value stack exhausted");
      return false;
    }
  }
  if (r == wi::RunResult::Return) {
    wi::Values results;
    (thread.*Get(PopValuesTag{}))(type.results, &results);
    out.results.clear();
    for (size_t i = 0; i < results.size(); ++i) out.results.push_back(toBits(results[i], type.results[i]));
    return true;
  }
  // A host-requested end arrives here as a trap like any other, so end_ must be asked before the
  // trap's message is used.
  if (c.end_ == HostEnd::kExit) {
    out = failed(RunStatus::kExited, "");
    out.exit_code = c.exit_code_;
    return false;
  }
  if (c.end_ == HostEnd::kDeadline) {
    out = failed(RunStatus::kDeadline, "deadline reached");
    return false;
  }
  out = failed(RunStatus::kTrapped, trap ? trap->message() : "exception");
  return false;
}

}  // namespace

CompileOutcome Compile(const uint8_t* data, size_t size) {
  CompileOutcome out;
  auto m = std::make_shared<Module>();
  wabt::Errors errors;
  wabt::ReadBinaryOptions options(supportedFeatures(), nullptr, /*read_debug_names=*/false,
                                  /*stop_on_first_error=*/true, /*fail_on_custom_section_error=*/false);
  if (wabt::Failed(wi::ReadBinaryInterp("plugin.wasm", data, size, options, &errors, &m->desc))) {
    out.error = joinErrors(errors);
    return out;
  }
  // Validation accepts imported tables, memories and globals, but Start can link functions only,
  // so these are refused here, before any run.
  for (const auto& imp : m->desc.imports) {
    if (imp.type.type->kind != wabt::ExternalKind::Func) {
      out.error = "import " + imp.type.module + "." + imp.type.name + ": only functions can be imported";
      return out;
    }
  }
  for (const auto& f : m->desc.funcs) {
    // A function with 2 parameters and locals of 3 i32 and 1 i64 has a frame of 6 and raises
    // growth to at least 7. The extra 1 leaves a margin over the frame itself.
    uint64_t frame = f.type.params.size();
    for (const auto& l : f.locals) frame += l.count;
    m->growth = std::max<uint64_t>(m->growth, frame + 1);
  }
  for (const auto& t : m->desc.func_types) m->growth = std::max<uint64_t>(m->growth, t.results.size() + 1);
  out.module = std::move(m);
  return out;
}

namespace {

// One instance with its store. Start must succeed before Call is used, which Instantiate sees to;
// memory and globals then keep their state from one Call to the next.
class liveInstance final : public Instance {
 public:
  liveInstance(std::shared_ptr<const Module> module, RunOptions opts)
      : module_(std::move(module)), opts_(std::move(opts)), store_(supportedFeatures()), call_(store_, opts_) {}

  // Empty on success, else why the instance could not be made or how its
  // start function ended.
  std::optional<RunOutcome> Start() {
    // The start function runs in slices like the entry, after instantiation.
    wi::ModuleDesc desc = module_->desc;
    // Left in the description, the start function would be run by the interpreter inside
    // instantiation, in one go and without deadline or cancellation checks.
    std::vector<wi::StartDesc> starts;
    starts.swap(desc.starts);
    for (auto& mem : desc.memories) {
      auto& limits = mem.type.limits;
      if (limits.initial > kMaxMemoryPages) {
        return failed(RunStatus::kInstantiate, "memory of " + std::to_string(limits.initial) +
                                                   " pages exceeds the " + std::to_string(kMaxMemoryPages) +
                                                   "-page limit");
      }
      // memory.grow obeys the declared maximum, so this is where the limit on growth is set. No
      // maximum, or one of 65536, becomes 1024; a maximum of 10 stays 10.
      if (!limits.has_max || limits.max > kMaxMemoryPages) {
        limits.max = kMaxMemoryPages;
        limits.has_max = true;
      }
    }
    // Filled in the order of desc.imports, one entry per import, because instantiation matches
    // them by position.
    wi::RefVec imports;
    for (const auto& imp : desc.imports) {
      const auto* ft = wabt::cast<wi::FuncType>(imp.type.type.get());
      const HostFunc* f = nullptr;
      const std::string qualified = imp.type.module + "." + imp.type.name;
      // This name is always resolved against WASI, so a host module of the same name would never
      // be consulted.
      if (imp.type.module == "wasi_snapshot_preview1") {
        f = internal::WasiModule().Find(imp.type.name);
        if (!f) {
          // An unknown WASI function answers ENOSYS rather than failing the
          // link, as a host without that facility would.
          bool answersErrno = ft->results.size() == 1 && ft->results[0] == wabt::Type::I32;
          for (auto p : ft->params) answersErrno = answersErrno && numeric(p);
          if (!answersErrno) return failed(RunStatus::kInstantiate, "unknown import " + qualified);
          wi::HostFunc::Ptr hf = wi::HostFunc::New(
              store_, *ft, [](wi::Thread&, const wi::Values&, wi::Values& results, wi::Trap::Ptr*) -> wabt::Result {
                // Writing results[0] relies on the check above that there is exactly one i32
                // result.
                results[0] = wi::Value::Make(static_cast<uint32_t>(internal::kErrnoNoSys));
                return wabt::Result::Ok;
              });
          imports.push_back(hf.ref());
          // The references in imports do not keep their functions alive; these owning pointers do.
          keep_.push_back(std::move(hf));
          continue;
        }
      } else if (opts_.host && imp.type.module == opts_.host->name) {
        f = opts_.host->Find(imp.type.name);
      }
      if (!f) return failed(RunStatus::kInstantiate, "unknown import " + qualified);
      if (!sameSignature(*f, *ft)) {
        return failed(RunStatus::kInstantiate, "import " + qualified + ": signature mismatch");
      }
      wi::HostFunc::Ptr hf = call_.Bind(*f, *ft);
      imports.push_back(hf.ref());
      keep_.push_back(std::move(hf));
    }
    // desc is moved away here, and the ft pointers of the loop above point into it, so all linking
    // has to come first.
    mod_ = wi::Module::New(store_, std::move(desc));
    wi::Trap::Ptr trap;
    inst_ = wi::Instance::Instantiate(store_, mod_.ref(), imports, &trap);
    if (!inst_) return failed(RunStatus::kInstantiate, trap ? trap->message() : "instantiation failed");
    if (!inst_->memories().empty()) {
      // The supported set allows one memory at most, so index 0 is the only one. It has to be set
      // before the start function runs, as that may already call host functions that reach for
      // memory.
      call_.memory_.mem = store_.UnsafeGet<wi::Memory>(inst_->memories()[0]).get();
    }
    for (const auto& s : starts) {
      wi::Ref ref = inst_->funcs()[s.func_index];
      // runSliced pushes a frame of guest code, which an imported host function does not have.
      if (!store_.Is<wi::DefinedFunc>(ref)) return failed(RunStatus::kInstantiate, "start function is an import");
      RunOutcome out;
      // Anything but a plain return ends the attempt, so a start function that calls the guest's
      // exit yields kExited and no instance.
      if (!runSliced(store_, call_, opts_, wi::DefinedFunc::Ptr(store_, ref), {}, module_->growth, out)) return out;
    }
    return std::nullopt;
  }

  RunOutcome Call(const std::string& name, const std::vector<uint64_t>& args) override {
    const auto& exports = mod_->desc().exports;
    for (size_t i = 0; i < exports.size(); ++i) {
      if (exports[i].type.name != name) continue;
      // Export names are unique in a valid module, so a match of another kind ends the search and
      // falls through to the error below.
      if (exports[i].type.type->kind != wabt::ExternalKind::Func) break;
      // The instance's exports stand in the same order as the module's, so the index found by name
      // serves both.
      wi::Ref ref = inst_->exports()[i];
      if (!store_.Is<wi::DefinedFunc>(ref)) return failed(RunStatus::kInstantiate, "entry " + name + " is an import");
      // Without this reset, an exit or trap recorded by an earlier call would end this one at its
      // first host call.
      call_.end_ = HostEnd::kNone;
      call_.pending_trap_.clear();
      RunOutcome out;
      // Set beforehand because runSliced fills in only the results when the function returns; on
      // any other end it replaces the whole outcome.
      out.status = RunStatus::kReturned;
      runSliced(store_, call_, opts_, wi::DefinedFunc::Ptr(store_, ref), args, module_->growth, out);
      return out;
    }
    return failed(RunStatus::kInstantiate, "no exported function " + name);
  }

 private:
  // The order of these members matters: call_ refers to opts_ and store_, which must be built
  // before it, and the pointers below are rooted in store_, so they must be destroyed before it.
  std::shared_ptr<const Module> module_;
  RunOptions opts_;
  wi::Store store_;
  call call_;
  std::vector<wi::HostFunc::Ptr> keep_;
  wi::Module::Ptr mod_;
  wi::Instance::Ptr inst_;
};

}  // namespace

InstanceOutcome Instantiate(std::shared_ptr<const Module> module, RunOptions options) {
  InstanceOutcome out;
  auto inst = std::make_unique<liveInstance>(std::move(module), std::move(options));
  if (auto failure = inst->Start()) {
    out.failure = std::move(*failure);
    return out;
  }
  // A fresh outcome starts as kTrapped, so success has to be stated.
  out.failure.status = RunStatus::kReturned;
  out.instance = std::move(inst);
  return out;
}

RunOutcome Run(const Module& module, const RunOptions& opts) {
  // The module outlives the run; the instance only borrows it.
  std::shared_ptr<const Module> borrowed(&module, [](const Module*) {});
  // The instance is local to this function and gone when it returns, which is why a pointer that
  // deletes nothing is enough.
  auto made = Instantiate(borrowed, opts);
  if (!made.instance) return made.failure;
  return made.instance->Call(opts.entry, opts.args);
}

}  // namespace cv::wasm
