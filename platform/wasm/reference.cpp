// Built as C++17: the interpreter's headers do not compile as C++20 or later.
#include "platform/wasm/reference.h"

#include <wabt/binary-reader.h>
#include <wabt/error-formatter.h>
#include <wabt/interp/binary-reader-interp.h>
#include <wabt/interp/interp.h>

#include <algorithm>
#include <map>
#include <optional>

#include "platform/wasm/decode.h"
#include "platform/wasm/engine_internal.h"
#include "platform/wasm/script.h"
#include "platform/wasm/wabt_features.h"

namespace cv::wasm::reference {

namespace wi = wabt::interp;

// The interpreter runs a call to its end in one go; to run in slices we start
// the call ourselves, which needs three of the thread's private members. An
// explicit instantiation may name private members (the standard exempts it
// from access checks), which is how their addresses are taken here.
namespace {

// Instantiating this for a tag defines the friend Get(Tag), which hands back the member pointer
// given as template argument. The tag's type is how a call finds the right Get.
template <typename Tag, typename Tag::type Member>
struct Expose {
  friend typename Tag::type Get(Tag) { return Member; }
};

// Spells out the member's full signature, which selects the PushCall that takes a DefinedFunc. If
// the library changes that signature, the instantiation below stops compiling instead of calling
// something else.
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
// Points at the vector itself. Applied to a thread it gives a live reference, so its size can be
// read after each slice without asking again.
struct FramesTag {
  using type = std::vector<wi::Frame> wi::Thread::*;
  friend type Get(FramesTag);
};
struct ValuesTag {
  using type = std::vector<wi::Value> wi::Thread::*;
  friend type Get(ValuesTag);
};

}  // namespace

// These lines supply the bodies of the Get functions declared in the tags. Without its line here,
// a Get that is called has no definition.
template struct Expose<PushCallTag, &wi::Thread::PushCall>;
template struct Expose<PushValuesTag, &wi::Thread::PushValues>;
template struct Expose<PopValuesTag, &wi::Thread::PopValues>;
template struct Expose<FramesTag, &wi::Thread::frames_>;
template struct Expose<ValuesTag, &wi::Thread::values_>;

// A decoded module, filled by decode and only read afterwards. Runs copy desc before they change
// anything in it, so one module can serve many of them.
class Module {
 public:
  wi::ModuleDesc desc;
  // The most operand-stack values one instruction can add: a call's frame
  // (parameters and locals) or a call's results. Slices are sized by it so
  // that the value stack cannot outgrow its bound between two checks.
  uint64_t growth = 2;
};

namespace {

// The switch covers the four enumerators; the return after it just gives other values a defined
// answer.
wabt::Type typeOf(ValType t) {
  switch (t) {
    case ValType::kI32: return wabt::Type::I32;
    case ValType::kI64: return wabt::Type::I64;
    case ValType::kF32: return wabt::Type::F32;
    case ValType::kF64: return wabt::Type::F64;
  }
  return wabt::Type::I32;
}

// True for the types that fit a 64-bit argument slot as plain bits, which leaves out references
// and vectors.
bool numeric(wabt::Type t) {
  return t == wabt::Type::I32 || t == wabt::Type::I64 || t == wabt::Type::F32 || t == wabt::Type::F64;
}

// Puts a value into a 64-bit slot with the upper half zero for 32-bit types: i32 -1 becomes
// 0x00000000ffffffff. Floats are read as integers of their width, so a NaN keeps its exact bits.
// Types that are not numbers give 0.
uint64_t toBits(const wi::Value& v, wabt::Type t) {
  switch (t) {
    case wabt::Type::I32: return v.Get<uint32_t>();
    case wabt::Type::I64: return v.Get<uint64_t>();
    case wabt::Type::F32: return v.Get<uint32_t>();  // the same bits
    case wabt::Type::F64: return v.Get<uint64_t>();
    default: return 0;
  }
}

// The way back from toBits. For the 32-bit types the upper half of the slot is dropped, so a
// caller may leave anything there; the default branch takes i64 and f64 as they are.
wi::Value fromBits(uint64_t bits, wabt::Type t) {
  switch (t) {
    case wabt::Type::I32: return wi::Value::Make(static_cast<uint32_t>(bits));
    case wabt::Type::F32: return wi::Value::Make(static_cast<uint32_t>(bits));
    default: return wi::Value::Make(bits);
  }
}

// Guest memory as host functions see it. It stays empty until an instance with a memory exists,
// and then refuses non-empty ranges and reports size 0.
class guestMemory final : public Memory {
 public:
  wi::Memory* mem = nullptr;
  uint8_t* Span(uint32_t ptr, uint32_t len) override {
    static uint8_t empty = 0;
    // An empty range is fine at any address, even without a memory, so it gets a pointer that is
    // not null. Null is thereby left to mean just "out of bounds".
    if (len == 0) return &empty;
    if (!mem || !mem->IsValidAccess(ptr, 0, len)) return nullptr;
    // Points straight into the interpreter's buffer. Growing the memory may move that buffer, so a
    // host function must not keep the pointer beyond its call.
    return mem->UnsafeData() + ptr;
  }
  uint64_t Size() const override { return mem ? mem->ByteSize() : 0; }
};

using internal::HostEnd;

// Ties the state of a run to the interpreter's store. Bound functions capture this object's
// address, so it has to stay in place while the instance can still call them.
class call final : public internal::RunCall {
 public:
  call(wi::Store& store, const RunOptions& opts) : RunCall(opts), store_(store) {}

  Memory& memory() override { return memory_; }

  // Wraps a host function as the interpreter's; a function that ended the
  // run turns into a trap that unwinds the guest.
  wi::HostFunc::Ptr Bind(const HostFunc& f, const wi::FuncType& type) {
    // Keeps the address of the function, not a copy, so the HostModule that owns it has to outlive
    // the run.
    const HostFn* fn = &f.fn;
    return wi::HostFunc::New(store_, type,
                             [this, fn, type](wi::Thread&, const wi::Values& params, wi::Values& results,
                                              wi::Trap::Ptr* out_trap) -> wabt::Result {
                               // Both arrays start as zeros, so a result the host function does
                               // not set reaches the guest as 0.
                               uint64_t args[16] = {};
                               uint64_t res[4] = {};
                               for (size_t i = 0; i < params.size() && i < 16; ++i) {
                                 args[i] = toBits(params[i], type.params[i]);
                               }
                               (*fn)(*this, args, res);
                               // Looked at before the results, which mean nothing once the run is
                               // over. The trap made here unwinds the guest, and runSliced later
                               // reads end to tell an exit or a deadline from a real trap.
                               if (!pending.empty()) {
                                 *out_trap = wi::Trap::New(store_, pending);
                                 return wabt::Result::Error;
                               }
                               for (size_t i = 0; i < results.size() && i < 4; ++i) {
                                 results[i] = fromBits(res[i], type.results[i]);
                               }
                               return wabt::Result::Ok;
                             });
  }

  // Public because oneRun can fill in the memory only after instantiation, when the functions
  // using this object are already bound.
  guestMemory memory_;

 private:
  wi::Store& store_;
};

// Compares the counts first, so the loops below cannot index past the shorter list. An import with
// a reference type never matches, as typeOf yields just the four number types.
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

// Runs one call of func in slices: true when it returned, with its results;
// otherwise out says how the run ended.
bool runSliced(wi::Store& store, call& c, const RunOptions& opts, const wi::DefinedFunc::Ptr& func,
               const wi::Values& params, uint64_t growth, wi::Values& results, RunOutcome& out) {
  // Each call gets an interpreter thread of its own, so one that is abandoned halfway leaves no
  // frames or values behind for the next.
  wi::Thread thread(store);
  // The interpreter refuses a call when its frame list is full, but drops
  // that trap for call_indirect and goes on as if the call had returned. So
  // the list has room beyond the bound, and slices never take it past the
  // bound: each instruction adds one frame at most. The value stack grows
  // freely and is bounded here too.
  std::vector<wi::Frame>& frames = thread.*Get(FramesTag{});
  frames.reserve(kMaxCallDepth + 1);
  std::vector<wi::Value>& values = thread.*Get(ValuesTag{});
  // A starting capacity to save early regrowth, not a limit; the limit is kept by the checks in
  // the loop.
  values.reserve(16 * 1024);
  // Used twice: to push the parameters now and to pop the results at the end. The parameters must
  // be on the value stack before the call is pushed, since the callee finds its first locals
  // there.
  const wi::FuncType& type = func->type();
  (thread.*Get(PushValuesTag{}))(type.params, params);
  wi::Trap::Ptr trap;
  // Ok means just that the function was entered; its instructions run in the loop below. A failure
  // here skips the loop and is reported by the code after it.
  wi::RunResult r = (thread.*Get(PushCallTag{}))(*func, &trap);
  // A slice of 0 would make no progress, so it counts as 1.
  const int slice = static_cast<int>(std::max<uint32_t>(opts.slice, 1));
  while (r == wi::RunResult::Ok) {
    // Checked ahead of each slice, the first included, so a run whose deadline has already passed
    // executes no instruction.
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
    if (frames.size() >= kMaxCallDepth) {
      out = failed(RunStatus::kTrapped, "call stack exhausted");
      return false;
    }
    // Free places on the value stack, clamped at 0 so that the unsigned subtraction cannot wrap.
    uint64_t room = kMaxValueStack > values.size() ? kMaxValueStack - values.size() : 0;
    // The smallest of three bounds: the slice asked for, the instructions whose worst case still
    // fits the value stack, and the calls left before the depth limit. With 1000 places free and a
    // growth of 50, at most 20 instructions run, and they add 1000 values at the very most.
    uint64_t n = std::min<uint64_t>({uint64_t(slice), room / growth, kMaxCallDepth - frames.size()});
    // When less room is left than one instruction might need, n is 0. One instruction runs all the
    // same, since it may well need less, and the check that follows catches the case where it did
    // not.
    r = thread.Run(static_cast<int>(std::max<uint64_t>(1, n)), &trap);
    if (r == wi::RunResult::Ok && values.size() > kMaxValueStack) {
      out = failed(RunStatus::kTrapped, "value stack exhausted");
      return false;
    }
  }
  if (r == wi::RunResult::Return) {
    // The caller reuses one results object for start functions and the entry, so values from an
    // earlier call are dropped first.
    results.clear();
    (thread.*Get(PopValuesTag{}))(type.results, &results);
    return true;
  }
  // An exit and a deadline met inside a host function both arrive here as traps. They have to be
  // sorted out before the general case, or a normal exit would be reported as a trap called
  // "exit".
  if (c.end == HostEnd::kExit) {
    out = failed(RunStatus::kExited, "");
    out.exit_code = c.exit_code;
    return false;
  }
  if (c.end == HostEnd::kDeadline) {
    out = failed(RunStatus::kDeadline, "deadline reached");
    return false;
  }
  // No trap object exists when the guest ended in some other way than by a trap, such as an
  // exception nobody caught.
  out = failed(RunStatus::kTrapped, trap ? trap->message() : "exception");
  return false;
}

// Applies the engine's memory limit to a module's own memories: an
// initial size above it is refused, a larger maximum lowered to it.
std::optional<std::string> capMemories(wi::ModuleDesc& desc) {
  // Changes the description it is given, so callers pass their own copy. Refusing a large initial
  // size returns the message; an empty optional means the module may go on.
  for (auto& mem : desc.memories) {
    auto& limits = mem.type.limits;
    if (limits.initial > kMaxMemoryPages) {
      return "memory of " + std::to_string(limits.initial) + " pages exceeds the " + std::to_string(kMaxMemoryPages) +
             "-page limit";
    }
    // A memory without a maximum gets one as well. From then on the interpreter enforces the limit
    // by itself: a declared 4000 pages become kMaxMemoryPages, and a memory.grow beyond that
    // answers -1.
    if (!limits.has_max || limits.max > kMaxMemoryPages) {
      limits.max = kMaxMemoryPages;
      limits.has_max = true;
    }
  }
  return std::nullopt;
}

// Reads the binary twice: first with the program's own decoder, whose refusal wins, and then with
// the interpreter's reader, which builds the description that runs need. Returns null with error
// set when either one refuses.
std::shared_ptr<Module> decode(const uint8_t* data, size_t size, bool any_imports, std::string& error) {
  internal::Decoded d = internal::Decode(data, size, any_imports);
  if (!d.error.empty()) {
    error = d.error;
    return nullptr;
  }
  auto m = std::make_shared<Module>();
  wabt::Errors errors;
  // In order: the accepted features, no log stream, debug names not read, stop at the first error,
  // and a broken custom section is not an error.
  wabt::ReadBinaryOptions options(internal::SupportedFeatures(), nullptr, false, true, false);
  if (wabt::Failed(wi::ReadBinaryInterp("plugin.wasm", data, size, options, &errors, &m->desc))) {
    error = errors.empty() ? "invalid module" : errors[0].message;
    return nullptr;
  }
  // Finds the largest frame a call can push. Locals are stored as groups with a count, so the
  // counts are added up: one parameter and 48 locals give 49, plus one makes 50.
  for (const auto& f : m->desc.funcs) {
    uint64_t frame = f.type.params.size();
    for (const auto& l : f.locals) frame += l.count;
    m->growth = std::max<uint64_t>(m->growth, frame + 1);
  }
  // A return can add several values at once too, so the widest result list raises the figure if it
  // is larger than the widest frame.
  for (const auto& t : m->desc.func_types) m->growth = std::max<uint64_t>(m->growth, t.results.size() + 1);
  return m;
}

// One plug-in run: an instance in a store of its own.
class oneRun {
 public:
  // Holds the module and the options by reference; both have to outlive Go.
  oneRun(const Module& module, const RunOptions& opts)
      : module_(module), opts_(opts), store_(internal::SupportedFeatures()), call_(store_, opts_) {}

  RunOutcome Go() {
    // The start function runs in slices like the entry, after instantiation.
    wi::ModuleDesc desc = module_.desc;
    std::vector<wi::StartDesc> starts;
    // Taken out of the copy so that Instantiate finds no start function. It would run it in one
    // go, out of reach of the deadline.
    starts.swap(desc.starts);
    if (auto err = capMemories(desc)) return failed(RunStatus::kInstantiate, *err);
    // Instantiation matches imports by position, so each pass of the loop adds exactly one
    // reference or ends the run.
    wi::RefVec imports;
    for (const auto& imp : desc.imports) {
      const auto* ft = wabt::cast<wi::FuncType>(imp.type.type.get());
      const HostFunc* f = nullptr;
      const std::string qualified = imp.type.module + "." + imp.type.name;
      if (imp.type.module == "wasi_snapshot_preview1") {
        f = internal::WasiModule().Find(imp.type.name);
        // The stub can stand in just for a function that takes numbers and returns a single i32,
        // where an error number has a place to go. A missing name with any other shape fails the
        // link.
        if (!f) {
          // An unknown WASI function answers ENOSYS rather than failing the
          // link, as a host without that facility would.
          bool answersErrno = ft->results.size() == 1 && ft->results[0] == wabt::Type::I32;
          for (auto p : ft->params) answersErrno = answersErrno && numeric(p);
          if (!answersErrno) return failed(RunStatus::kInstantiate, "unknown import " + qualified);
          wi::HostFunc::Ptr hf = wi::HostFunc::New(
              store_, *ft, [](wi::Thread&, const wi::Values&, wi::Values& results, wi::Trap::Ptr*) -> wabt::Result {
                results[0] = wi::Value::Make(static_cast<uint32_t>(internal::kErrnoNoSys));
                return wabt::Result::Ok;
              });
          imports.push_back(hf.ref());
          // The list of imports holds bare references; this keeps the owning handle for as long as
          // the run.
          keep_.push_back(std::move(hf));
          continue;
        }
      } else if (opts_.host && imp.type.module == opts_.host->name) {
        f = opts_.host->Find(imp.type.name);
      }
      if (!f) return failed(RunStatus::kInstantiate, "unknown import " + qualified);
      // Bind converts arguments by the module's declared types while the host function reads them
      // by its own, so the two have to agree before it is bound.
      if (!sameSignature(*f, *ft)) {
        return failed(RunStatus::kInstantiate, "import " + qualified + ": signature mismatch");
      }
      wi::HostFunc::Ptr hf = call_.Bind(*f, *ft);
      imports.push_back(hf.ref());
      keep_.push_back(std::move(hf));
    }
    mod_ = wi::Module::New(store_, std::move(desc));
    wi::Trap::Ptr trap;
    // Covers what can fail while the instance is built, for example a data segment that does not
    // fit its memory. That counts as kInstantiate, not as a trap of the guest.
    inst_ = wi::Instance::Instantiate(store_, mod_.ref(), imports, &trap);
    if (!inst_) return failed(RunStatus::kInstantiate, trap ? trap->message() : "instantiation failed");
    // Has to come before the start functions, which may already call host functions that read
    // guest memory. The memory need not be exported for this.
    if (!inst_->memories().empty()) {
      call_.memory_.mem = store_.UnsafeGet<wi::Memory>(inst_->memories()[0]).get();
    }
    RunOutcome out;
    wi::Values results;
    for (const auto& s : starts) {
      wi::Ref ref = inst_->funcs()[s.func_index];
      if (!store_.Is<wi::DefinedFunc>(ref)) return failed(RunStatus::kInstantiate, "start function is an import");
      if (!runSliced(store_, call_, opts_, wi::DefinedFunc::Ptr(store_, ref), {}, module_.growth, results, out)) {
        return out;
      }
    }
    const auto& exports = mod_->desc().exports;
    for (size_t i = 0; i < exports.size(); ++i) {
      // The exports of the description and those of the instance share their order, so the index
      // found here serves for both.
      if (exports[i].type.name != opts_.entry) continue;
      // Export names are unique within a module, so nothing further on can match. The search ends
      // and the entry is reported as not found.
      if (exports[i].type.type->kind != wabt::ExternalKind::Func) break;
      wi::Ref ref = inst_->exports()[i];
      if (!store_.Is<wi::DefinedFunc>(ref)) {
        return failed(RunStatus::kInstantiate, "entry " + opts_.entry + " is an import");
      }
      wi::DefinedFunc::Ptr func(store_, ref);
      const wi::FuncType& type = func->type();
      wi::Values params;
      // The function's own type decides how many arguments are passed: missing ones become 0 and
      // surplus ones are ignored.
      for (size_t k = 0; k < type.params.size(); ++k) {
        params.push_back(fromBits(k < opts_.args.size() ? opts_.args[k] : 0, type.params[k]));
      }
      // Set beforehand because runSliced leaves out untouched on success and replaces it whole on
      // failure.
      out.status = RunStatus::kReturned;
      if (runSliced(store_, call_, opts_, func, params, module_.growth, results, out)) {
        for (size_t k = 0; k < results.size(); ++k) out.results.push_back(toBits(results[k], type.results[k]));
      }
      return out;
    }
    return failed(RunStatus::kInstantiate, "no exported function " + opts_.entry);
  }

 private:
  const Module& module_;
  const RunOptions& opts_;
  // Declared ahead of the handles below so that it is destroyed after them; a handle gives up its
  // place in the store when it goes.
  wi::Store store_;
  call call_;
  std::vector<wi::HostFunc::Ptr> keep_;
  wi::Module::Ptr mod_;
  wi::Instance::Ptr inst_;
};

// ---- test scripts ----

Val valOf(const wi::Value& v, wabt::Type t) {
  // For a reference, bits is the object's index in the store. hostVal turns that into the script's
  // own number for external references.
  Val out;
  switch (t) {
    case wabt::Type::I32: out.kind = ValKind::kI32; break;
    case wabt::Type::I64: out.kind = ValKind::kI64; break;
    case wabt::Type::F32: out.kind = ValKind::kF32; break;
    case wabt::Type::F64: out.kind = ValKind::kF64; break;
    case wabt::Type::FuncRef:
    case wabt::Type::ExternRef: {
      wi::Ref r = v.Get<wi::Ref>();
      out.kind = t == wabt::Type::FuncRef ? ValKind::kFuncRef : ValKind::kExternRef;
      out.null = r == wi::Ref::Null;
      out.bits = r.index;
      return out;
    }
    default: return out;
  }
  out.bits = toBits(v, t);
  return out;
}

// Carries over just status and message, which is enough for the failed runs it is used on.
ScriptOutcome scripted(const RunOutcome& r) {
  ScriptOutcome out;
  out.status = r.status;
  out.message = r.message;
  return out;
}

// All modules of one script live in a single store, so that they can share functions, globals,
// tables and memories. Load makes an instance current and perhaps named, Register offers its
// exports to later loads, and Invoke and Get reach into it by name.
class script final : public Script {
 public:
  // Fills the "spectest" module that the WebAssembly specification's test scripts import. The
  // print functions accept their arguments and do nothing.
  script() : store_(internal::SupportedFeatures()), call_(store_, opts_) {
    using T = wabt::Type;
    auto fn = [&](const char* name, wi::ValueTypes params) {
      auto f = wi::HostFunc::New(store_, wi::FuncType(std::move(params), {}),
                                 [](wi::Thread&, const wi::Values&, wi::Values&, wi::Trap::Ptr*) { return wabt::Result::Ok; });
      spectest(name, f.ref());
      keep_.push_back(f.ref());
    };
    fn("print", {});
    fn("print_i32", {T::I32});
    fn("print_i64", {T::I64});
    fn("print_f32", {T::F32});
    fn("print_f64", {T::F64});
    fn("print_i32_f32", {T::I32, T::F32});
    fn("print_f64_f64", {T::F64, T::F64});
    auto global = [&](const char* name, T type, wi::Value v) {
      auto g = wi::Global::New(store_, wi::GlobalType(type, wi::Mutability::Const), v);
      spectest(name, g.ref());
      keep_.push_back(g.ref());
    };
    global("global_i32", T::I32, wi::Value::Make(uint32_t{666}));
    global("global_i64", T::I64, wi::Value::Make(uint64_t{666}));
    global("global_f32", T::F32, wi::Value::Make(666.6f));
    global("global_f64", T::F64, wi::Value::Make(666.6));
    // The table holds 10 elements and may grow to 20, and the memory starts at one page with a
    // maximum of two. Import checks compare these limits, so they matter as much as the names.
    auto table = wi::Table::New(store_, wi::TableType(T::FuncRef, wabt::Limits(10, 20)));
    spectest("table", table.ref());
    keep_.push_back(table.ref());
    auto memory = wi::Memory::New(store_, wi::MemoryType(wabt::Limits(1, 2)));
    spectest("memory", memory.ref());
    keep_.push_back(memory.ref());
  }

  // Just the error is of interest, and an empty one means the module is valid. Imports of any kind
  // are allowed here and in Load, unlike in Compile.
  std::string Validate(const std::string& wasm) override {
    std::string error;
    decode(reinterpret_cast<const uint8_t*>(wasm.data()), wasm.size(), true, error);
    return error;
  }

  ScriptOutcome Load(const std::string& wasm, const std::string& name) override {
    std::string error;
    auto m = decode(reinterpret_cast<const uint8_t*>(wasm.data()), wasm.size(), true, error);
    // The prefix tells a module that did not decode from one that did not link, as both have the
    // same status.
    if (!m) return scripted(failed(RunStatus::kInstantiate, "compile: " + error));
    wi::ModuleDesc desc = m->desc;
    std::vector<wi::StartDesc> starts;
    starts.swap(desc.starts);
    if (auto err = capMemories(desc)) return scripted(failed(RunStatus::kInstantiate, *err));
    wi::RefVec imports;
    for (const auto& imp : desc.imports) {
      auto mod = registered_.find(imp.type.module);
      // Checks that the name exists and no more; whether its type fits the import is decided by
      // Instantiate.
      if (mod == registered_.end() || !mod->second.count(imp.type.name)) {
        return scripted(failed(RunStatus::kInstantiate, "unknown import " + imp.type.module + "." + imp.type.name));
      }
      imports.push_back(mod->second.at(imp.type.name));
    }
    instance made;
    made.module = m;
    made.mod = wi::Module::New(store_, std::move(desc));
    wi::Trap::Ptr trap;
    made.inst = wi::Instance::Instantiate(store_, made.mod.ref(), imports, &trap);
    if (!made.inst) return scripted(failed(RunStatus::kInstantiate, trap ? trap->message() : "instantiation failed"));
    // The clock starts after instantiation and is shared by all start functions of this module.
    deadline();
    RunOutcome out;
    wi::Values results;
    for (const auto& s : starts) {
      wi::Ref ref = made.inst->funcs()[s.func_index];
      // A start function that comes from the host has no code to slice, so it is called directly.
      // oneRun refuses such a module instead.
      if (!store_.Is<wi::DefinedFunc>(ref)) {
        wi::Func::Ptr f(store_, ref);
        if (wabt::Failed(f->Call(store_, {}, results, &trap))) {
          return scripted(failed(RunStatus::kTrapped, trap ? trap->message() : "trap"));
        }
        continue;
      }
      if (!runSliced(store_, call_, opts_, wi::DefinedFunc::Ptr(store_, ref), {}, m->growth, results, out)) {
        return scripted(out);
      }
    }
    // Reached just when everything succeeded, so a failed load leaves the earlier current instance
    // in place for the steps that follow.
    current_ = made;
    if (!name.empty()) named_[name] = made;
    ScriptOutcome ok;
    ok.status = RunStatus::kReturned;
    return ok;
  }

  // Copies references to the exports under the new module name. An unknown instance is passed over
  // silently, and a name registered before keeps its other fields while equal ones are replaced.
  void Register(const std::string& as, const std::string& name) override {
    const instance* in = find(name);
    if (!in) return;
    const auto& exports = in->mod->desc().exports;
    for (size_t i = 0; i < exports.size(); ++i) registered_[as][exports[i].type.name] = in->inst->exports()[i];
  }

  ScriptOutcome Invoke(const std::string& name, const std::string& field, const std::vector<Val>& args) override {
    std::optional<wi::Ref> ref = exported(name, field, wabt::ExternalKind::Func);
    if (!ref) return scripted(failed(RunStatus::kInstantiate, "no exported function " + field));
    wi::Func::Ptr func(store_, *ref);
    const wi::FuncType& type = func->type();
    wi::Values params;
    for (const auto& a : args) params.push_back(valueOf(a));
    wi::Values results;
    RunOutcome out;
    out.status = RunStatus::kReturned;
    deadline();
    if (store_.Is<wi::DefinedFunc>(*ref)) {
      // find cannot give null at this point, because exported has just found the function in the
      // same instance.
      if (!runSliced(store_, call_, opts_, wi::DefinedFunc::Ptr(store_, *ref), params, find(name)->module->growth,
                     results, out)) {
        return scripted(out);
      }
    } else {
      wi::Trap::Ptr trap;
      if (wabt::Failed(func->Call(store_, params, results, &trap))) {
        return scripted(failed(RunStatus::kTrapped, trap ? trap->message() : "trap"));
      }
    }
    ScriptOutcome done;
    done.status = RunStatus::kReturned;
    // Results go through hostVal so that external references come back under the numbers the
    // script passed in.
    for (size_t i = 0; i < results.size(); ++i) done.results.push_back(hostVal(results[i], type.results[i]));
    return done;
  }

  ScriptOutcome Get(const std::string& name, const std::string& field) override {
    std::optional<wi::Ref> ref = exported(name, field, wabt::ExternalKind::Global);
    if (!ref) return scripted(failed(RunStatus::kInstantiate, "no exported global " + field));
    auto g = store_.UnsafeGet<wi::Global>(*ref);
    ScriptOutcome done;
    done.status = RunStatus::kReturned;
    done.results.push_back(hostVal(g->Get(), g->type().type));
    return done;
  }

 private:
  struct instance {
    std::shared_ptr<Module> module;
    wi::Module::Ptr mod;
    wi::Instance::Ptr inst;
  };

  void spectest(const char* name, wi::Ref ref) { registered_["spectest"][name] = ref; }
  // A script's external references are objects of the store, one per host
  // number, as the store requires of what a table or global holds.
  wi::Value valueOf(const Val& v) {
    switch (v.kind) {
      case ValKind::kI32: return fromBits(v.bits, wabt::Type::I32);
      case ValKind::kI64: return fromBits(v.bits, wabt::Type::I64);
      case ValKind::kF32: return fromBits(v.bits, wabt::Type::F32);
      case ValKind::kF64: return fromBits(v.bits, wabt::Type::F64);
      case ValKind::kFuncRef: return wi::Value::Make(wi::Ref::Null);
      case ValKind::kExternRef: break;
    }
    if (v.null) return wi::Value::Make(wi::Ref::Null);
    // The same host number has to give the same object each time, or a reference handed in twice
    // would not compare equal. Should number 7 become object 12, externs_ maps 7 to it and
    // numbers_ maps 12 back to 7.
    auto it = externs_.find(v.bits);
    if (it == externs_.end()) {
      auto f = wi::Foreign::New(store_, nullptr);
      it = externs_.emplace(v.bits, f.ref()).first;
      numbers_[f.ref().index] = v.bits;
      keep_.push_back(f.ref());
    }
    return wi::Value::Make(it->second);
  }
  Val hostVal(const wi::Value& v, wabt::Type t) {
    Val out = valOf(v, t);
    // An object without an entry in numbers_ did not come from a script number, and its store
    // index is left as it is.
    if (out.kind == ValKind::kExternRef && !out.null) out.bits = numbers_.count(out.bits) ? numbers_[out.bits] : out.bits;
    return out;
  }
  // Every step of a script has the time a hung engine would need to show.
  void deadline() { opts_.deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30); }
  const instance* find(const std::string& name) const {
    // An empty name means the module loaded last, and null comes back when none has been loaded
    // yet.
    if (name.empty()) return current_.inst ? &current_ : nullptr;
    auto it = named_.find(name);
    return it == named_.end() ? nullptr : &it->second;
  }
  std::optional<wi::Ref> exported(const std::string& name, const std::string& field, wabt::ExternalKind kind) const {
    const instance* in = find(name);
    if (!in) return std::nullopt;
    const auto& exports = in->mod->desc().exports;
    for (size_t i = 0; i < exports.size(); ++i) {
      // The kind has to match as well as the name, so asking for a global by a function's name
      // finds nothing.
      if (exports[i].type.name == field && exports[i].type.type->kind == kind) return in->inst->exports()[i];
    }
    return std::nullopt;
  }

  wi::Store store_;
  // Comes before call_, which keeps a reference to it. That is why deadline() can change the time
  // limit in place for each step.
  RunOptions opts_;
  call call_;
  std::vector<wi::Ref> keep_;
  // Module name, then field name, then the object in the store; this is where Load looks up
  // imports.
  std::map<std::string, std::map<std::string, wi::Ref>> registered_;
  std::map<std::string, instance> named_;
  instance current_;
  std::map<uint64_t, wi::Ref> externs_;
  std::map<size_t, uint64_t> numbers_;
};

}  // namespace

// On failure the module is null and the reason stands in error. Imports are held to the decoder's
// stricter rule for plug-ins.
CompileOutcome Compile(const uint8_t* data, size_t size) {
  CompileOutcome out;
  out.module = decode(data, size, false, out.error);
  return out;
}

// Nothing but the module is shared between runs: each builds a store and an instance and drops
// them on return.
RunOutcome Run(const Module& module, const RunOptions& opts) { return oneRun(module, opts).Go(); }

std::unique_ptr<Script> NewScript() { return std::make_unique<script>(); }

}  // namespace cv::wasm::reference
