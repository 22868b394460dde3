// Built as C++17, with V8's headers. Test support: the engine's store of a
// core test script (script.h). All of a script's instances live in the one
// isolate of the engine thread it leases, so they can import each other.
#include <cstring>
#include <map>

#include "platform/wasm/engine_internal.h"
#include "platform/wasm/script.h"
#include "platform/wasm/v8/v8_engine.h"

namespace cv::wasm {

namespace {

using namespace internal;

// ---- a few modules written by hand ----

void leb(std::string& out, uint32_t v) { PutLEB(out, v); }

// Names are a LEB byte count followed by the bytes, with no terminator: "w" is written as 01 77.
void name(std::string& out, std::string_view n) {
  leb(out, static_cast<uint32_t>(n.size()));
  out.append(n);
}

// The payload is built first because its byte length goes in front of it. Callers must add
// sections in ascending id order, as the binary format demands.
void section(std::string& out, uint8_t id, const std::string& payload) {
  out.push_back(static_cast<char>(id));
  leb(out, static_cast<uint32_t>(payload.size()));
  out.append(payload);
}

// The length 8 is given because the literal starts with a zero byte, where a plain C string would
// end.
std::string header() { return std::string("\0asm\1\0\0\0", 8); }

// Each value type is a single byte, so the string's size is also the count the format asks for:
// parameters i32 and f32 with no result give 60 02 7f 7d 00.
std::string funcType(std::string_view params, std::string_view results) {
  std::string t(1, '\x60');
  leb(t, static_cast<uint32_t>(params.size()));
  t.append(params);
  leb(t, static_cast<uint32_t>(results.size()));
  t.append(results);
  return t;
}

// The binary format's value type bytes. FuncSig's param_codes and result_codes hold the same
// bytes, so they can be pasted into a module or compared with these as they are.
constexpr char kI32 = 0x7f, kI64 = 0x7e, kF32 = 0x7d, kF64 = 0x7c;

// The suite's "spectest" module: print functions that do nothing, the four
// globals of 666, a table of 10 to 20 functions and a memory of 1 to 2
// pages. Written in WebAssembly so that its imports are typed as the
// suite expects.
std::string spectestModule() {
  // The position in this list serves as type index, function index and place in prints, so both
  // lists must keep the same order and length.
  const std::string sigs[] = {"", {kI32}, {kI64}, {kF32}, {kF64}, {kI32, kF32}, {kF64, kF64}};
  const char* prints[] = {"print", "print_i32", "print_i64", "print_f32", "print_f64", "print_i32_f32", "print_f64_f64"};
  std::string m = header(), types, funcs, code, exports, globals;
  leb(types, 7);
  leb(funcs, 7);
  leb(code, 7);
  for (int i = 0; i < 7; ++i) {
    types += funcType(sigs[i], "");
    leb(funcs, i);
    // A body of two bytes: no local declarations, then end. The explicit length keeps the zero
    // byte in the string.
    code += std::string("\x02\x00\x0b", 3);
  }
  leb(globals, 4);
  float f32 = 666.6f;
  double f64 = 666.6;
  // Each global is its type, 00 for immutable, a const opcode, the value and end. 9a 05 is 666 as
  // signed LEB: 0x1a + 5 * 128 = 26 + 640. The two floats hold 666.6 and are copied byte for byte,
  // which relies on a little-endian host.
  globals += std::string{kI32, 0x00, 0x41} + std::string("\x9a\x05", 2) + "\x0b";
  globals += std::string{kI64, 0x00, 0x42} + std::string("\x9a\x05", 2) + "\x0b";
  globals += std::string{kF32, 0x00, 0x43} + std::string(reinterpret_cast<const char*>(&f32), 4) + "\x0b";
  globals += std::string{kF64, 0x00, 0x44} + std::string(reinterpret_cast<const char*>(&f64), 8) + "\x0b";
  // Seven functions, four globals, the table and the memory. The byte after each name is the
  // export kind: 0 function, 1 table, 2 memory, 3 global.
  leb(exports, 13);
  for (int i = 0; i < 7; ++i) {
    name(exports, prints[i]);
    exports += '\x00';
    leb(exports, i);
  }
  const char* gs[] = {"global_i32", "global_i64", "global_f32", "global_f64"};
  for (int i = 0; i < 4; ++i) {
    name(exports, gs[i]);
    exports += '\x03';
    leb(exports, i);
  }
  name(exports, "table");
  exports += std::string("\x01\x00", 2);
  name(exports, "memory");
  exports += std::string("\x02\x00", 2);
  section(m, 1, types);
  section(m, 3, funcs);
  // One funcref table (70) with limits flag 01, meaning a maximum follows: 0a is 10 and 14 is 20.
  // The memory below has the same form without the element type.
  section(m, 4, std::string("\x01\x70\x01\x0a\x14", 5));
  section(m, 5, std::string("\x01\x01\x01\x02", 4));
  section(m, 6, globals);
  section(m, 7, exports);
  section(m, 10, code);
  return m;
}

bool isFloat(char c) { return c == kF32 || c == kF64; }
// Maps a float type to the integer of the same width and leaves integers and references alone, so
// a signature without floats comes out unchanged.
char asInt(char c) { return c == kF32 ? kI32 : c == kF64 ? kI64 : c; }

// A module importing "m" "f" of the signature and exporting "w", which
// calls it with floats taken from and given back as their bits: JavaScript
// numbers would lose a NaN's payload on the way.
std::string bitsWrapper(const FuncSig& s) {
  std::string p2, r2;
  for (char c : s.param_codes) p2 += asInt(c);
  for (char c : s.result_codes) r2 += asInt(c);
  std::string m = header(), types, imports, body;
  leb(types, 2);
  // Type 0 is the imported function with its real signature, type 1 the wrapper with integers in
  // place of floats. The import entry and the function section refer to them by these numbers.
  types += funcType(s.param_codes, s.result_codes);
  types += funcType(p2, r2);
  leb(imports, 1);
  name(imports, "m");
  name(imports, "f");
  imports += std::string("\x00\x00", 2);
  const uint32_t n = static_cast<uint32_t>(s.result_codes.size());
  const uint32_t first = static_cast<uint32_t>(s.param_codes.size());
  // One local per result, each declared as a group of one. Locals are numbered after the
  // parameters, so result i lives in local first + i.
  leb(body, n);
  for (char c : s.result_codes) {
    body += '\x01';
    body += c;
  }
  // Pushes the parameters in order, turning integer bits into floats with the reinterpret opcodes
  // be (f32) and bf (f64), which leave the bit pattern as it is.
  for (uint32_t i = 0; i < first; ++i) {
    body += '\x20';
    leb(body, i);
    if (s.param_codes[i] == kF32) body += '\xbe';
    if (s.param_codes[i] == kF64) body += '\xbf';
  }
  body += std::string("\x10\x00", 2);
  // The results lie on the stack with the last on top, so they are stored from last to first. They
  // go through locals because a reinterpret reaches only the top of the stack, and each float
  // result needs one.
  for (uint32_t i = n; i-- > 0;) {
    body += '\x21';
    leb(body, first + i);
  }
  // Pushes the results back in their order, floats as bits. For one f32 in and one f32 out the
  // whole body is 01 01 7d, 20 00 be, 10 00, 21 01, 20 01 bc, 0b.
  for (uint32_t i = 0; i < n; ++i) {
    body += '\x20';
    leb(body, first + i);
    if (s.result_codes[i] == kF32) body += '\xbc';
    if (s.result_codes[i] == kF64) body += '\xbd';
  }
  body += '\x0b';
  std::string code;
  leb(code, 1);
  leb(code, static_cast<uint32_t>(body.size()));
  code += body;
  std::string exports;
  leb(exports, 1);
  name(exports, "w");
  exports += '\x00';
  // The import takes function index 0, so the wrapper's own function is 1.
  leb(exports, 1);
  section(m, 1, types);
  section(m, 2, imports);
  section(m, 3, std::string("\x01\x01", 2));
  section(m, 7, exports);
  section(m, 10, code);
  return m;
}

// Passes the length, so a name may contain zero bytes. ToLocalChecked ends the process if V8
// cannot make the string.
v8::Local<v8::String> str(v8::Isolate* iso, std::string_view s) {
  return v8::String::NewFromUtf8(iso, s.data(), v8::NewStringType::kNormal, static_cast<int>(s.size()))
      .ToLocalChecked();
}

ScriptOutcome failure(RunStatus status, std::string message) {
  ScriptOutcome out;
  out.status = status;
  out.message = std::move(message);
  return out;
}

// The V8 handles kept here belong to the isolate of lease_'s worker, so they may be touched only
// inside a job given to that worker's Do.
class v8Script final : public Script {
 public:
  v8Script() {
    std::string bin = spectestModule();
    auto made = Load(bin, "spectest");
    // If the load fails nothing is registered, and a script module importing from "spectest" is
    // then refused as having an unknown import.
    if (made.status == RunStatus::kReturned) Register("spectest", "spectest");
  }

  // Drops the handles on the engine thread while the lease still holds its isolate. Left to the
  // member destructors, they would be released on the caller's thread.
  ~v8Script() override {
    lease_.w->Do([&](Worker&) {
      named_.clear();
      registered_.clear();
      wrappers_.clear();
      bound_.clear();
    });
  }

  // An empty string means accepted. A module whose memory is over the page limit is accepted too,
  // since CompileModule returns it with memory_error set; Load is what refuses it.
  std::string Validate(const std::string& wasm) override {
    std::string error;
    auto m = CompileModule(reinterpret_cast<const uint8_t*>(wasm.data()), wasm.size(), true, error);
    return m ? "" : (error.empty() ? "refused" : error);
  }

  ScriptOutcome Load(const std::string& wasm, const std::string& as) override {
    std::string error;
    // Compiles on a worker leased separately, while lease_ stays held. The compiled module is not
    // tied to that isolate and is turned into an object of this one below.
    auto m = CompileModule(reinterpret_cast<const uint8_t*>(wasm.data()), wasm.size(), true, error);
    if (!m) return failure(RunStatus::kInstantiate, "compile: " + error);
    // Must come before the run: such a module has no compiled code, and m->compiled is null.
    if (!m->memory_error.empty()) return failure(RunStatus::kInstantiate, m->memory_error);
    ScriptOutcome out;
    run([&](Worker& w, v8::Local<v8::Context> ctx, v8::TryCatch& tc) {
      v8::Isolate* iso = w.iso;
      auto imports = v8::Object::New(iso);
      for (const auto& imp : m->info.imports) {
        auto reg = registered_.find(imp.module);
        v8::Local<v8::Value> v;
        // Imports resolve only against registered names, not against those in named_. The value
        // passed on is the other instance's own export, so both share the same memory, table or
        // global.
        if (reg == registered_.end() || !reg->second.Get(iso)->Get(ctx, str(iso, imp.name)).ToLocal(&v) ||
            v->IsUndefined()) {
          out = failure(RunStatus::kInstantiate, "unknown import " + imp.module + "." + imp.name);
          return;
        }
        v8::Local<v8::Value> modv;
        v8::Local<v8::Object> mod;
        // Imports from one module must gather in one object. With "m.f" and "m.g", a fresh object
        // for the second would replace the first and lose f.
        if (imports->Get(ctx, str(iso, imp.module)).ToLocal(&modv) && modv->IsObject()) {
          mod = modv.As<v8::Object>();
        } else {
          mod = v8::Object::New(iso);
          imports->Set(ctx, str(iso, imp.module), mod).Check();
        }
        mod->Set(ctx, str(iso, imp.name), v).Check();
      }
      v8::Local<v8::WasmModuleObject> mo;
      v8::Local<v8::Object> inst;
      v8::Local<v8::Value> ev;
      if (!v8::WasmModuleObject::FromCompiledModule(iso, *m->compiled).ToLocal(&mo)) {
        out = ended(w, tc, RunStatus::kInstantiate);
        return;
      }
      v8::Local<v8::Value> argv[2] = {mo, imports};
      if (!w.instanceConstructor()->NewInstance(ctx, 2, argv).ToLocal(&inst) ||
          !inst->Get(ctx, str(iso, "exports")).ToLocal(&ev)) {
        out = ended(w, tc, RunStatus::kInstantiate);
        return;
      }
      auto exports = ev.As<v8::Object>();
      // The start function is called by its export once the instance exists, so a trap in it is
      // told apart from a failed link. The instance then gets no name, but what it wrote to
      // imported memories or tables stays.
      if (m->info.has_start) {
        v8::Local<v8::Value> start;
        if (!exports->Get(ctx, str(iso, kStartExport)).ToLocal(&start) || !start->IsFunction() ||
            start.As<v8::Function>()->Call(ctx, v8::Undefined(iso), 0, nullptr).IsEmpty()) {
          out = ended(w, tc, RunStatus::kTrapped);
          return;
        }
      }
      // A Global cannot be copied, so each entry gets its own handle to the same exports. Both
      // carry the same id, so a wrapper made through one name is found through the other.
      instance made{m, v8::Global<v8::Object>(iso, exports), ++made_};
      named_[""] = instance{m, v8::Global<v8::Object>(iso, exports), made.id};
      if (!as.empty()) named_[as] = std::move(made);
      out.status = RunStatus::kReturned;
    });
    return out;
  }

  void Register(const std::string& as, const std::string& which) override {
    lease_.w->Do([&](Worker& w) {
      auto it = named_.find(which);
      // Registers the exports themselves, so a later Load that reuses the name which does not
      // change what importers see. An unknown which is ignored.
      if (it != named_.end()) registered_[as].Reset(w.iso, it->second.exports.Get(w.iso));
    });
  }

  ScriptOutcome Invoke(const std::string& which, const std::string& field, const std::vector<Val>& args) override {
    ScriptOutcome out;
    run([&](Worker& w, v8::Local<v8::Context> ctx, v8::TryCatch& tc) {
      v8::Isolate* iso = w.iso;
      auto it = named_.find(which);
      // The signature comes from the decoder, since a JavaScript function object does not tell its
      // wasm types.
      const FuncSig* sig = nullptr;
      v8::Local<v8::Value> fnv;
      if (it != named_.end()) {
        auto s = it->second.module->info.func_exports.find(field);
        if (s != it->second.module->info.func_exports.end()) sig = &s->second;
        if (!it->second.exports.Get(iso)->Get(ctx, str(iso, field)).ToLocal(&fnv)) fnv.Clear();
      }
      if (!sig || fnv.IsEmpty() || !fnv->IsFunction()) {
        out = failure(RunStatus::kInstantiate, "no exported function " + field);
        return;
      }
      v8::Local<v8::Function> fn = fnv.As<v8::Function>();
      bool floats = false;
      for (char c : sig->param_codes + sig->result_codes) floats = floats || isFloat(c);
      // toJS passes floats as integer bits, which is right only for the wrapper, so one float
      // anywhere in the signature sends the call through it. Integer and reference signatures are
      // called directly.
      if (floats && !wrapped(w, ctx, tc, it->second.id, field, *sig, fn)) {
        out = ended(w, tc, RunStatus::kTrapped);
        return;
      }
      std::vector<v8::Local<v8::Value>> argv;
      for (size_t i = 0; i < args.size() && i < sig->param_codes.size(); ++i) argv.push_back(toJS(iso, args[i]));
      v8::Local<v8::Value> result;
      if (!fn->Call(ctx, v8::Undefined(iso), static_cast<int>(argv.size()), argv.data()).ToLocal(&result)) {
        out = ended(w, tc, RunStatus::kTrapped);
        return;
      }
      out.status = RunStatus::kReturned;
      const std::string& rc = sig->result_codes;
      // V8 gives a single result bare, several as an array and none as undefined; in the last case
      // results stays empty.
      if (rc.size() == 1) {
        out.results.push_back(fromJS(ctx, result, rc[0]));
      } else if (rc.size() > 1 && result->IsArray()) {
        for (uint32_t i = 0; i < rc.size(); ++i) {
          v8::Local<v8::Value> e;
          if (result.As<v8::Array>()->Get(ctx, i).ToLocal(&e)) out.results.push_back(fromJS(ctx, e, rc[i]));
        }
      }
    });
    return out;
  }

  ScriptOutcome Get(const std::string& which, const std::string& field) override {
    // Starts as the failure, so the early returns below need only leave it untouched.
    ScriptOutcome out = failure(RunStatus::kInstantiate, "no exported global " + field);
    run([&](Worker& w, v8::Local<v8::Context> ctx, v8::TryCatch&) {
      v8::Isolate* iso = w.iso;
      auto it = named_.find(which);
      if (it == named_.end()) return;
      auto type = it->second.module->info.global_exports.find(field);
      v8::Local<v8::Value> g, v;
      if (type == it->second.module->info.global_exports.end() ||
          !it->second.exports.Get(iso)->Get(ctx, str(iso, field)).ToLocal(&g) || !g->IsObject() ||
          !g.As<v8::Object>()->Get(ctx, str(iso, "value")).ToLocal(&v)) {
        return;
      }
      out.status = RunStatus::kReturned;
      out.message.clear();
      char code = static_cast<char>(type->second);
      // The value property gives floats as numbers, not as bits.
      Val val = fromJS(ctx, v, asInt(code));
      // Replaces the bits fromJS took from the number: for an f32 of 666.6 it would give the
      // integer 666, while the bits wanted are 0x4426a666.
      if (code == kF32) {
        float f = static_cast<float>(v->NumberValue(ctx).FromMaybe(0));
        uint32_t b;
        std::memcpy(&b, &f, 4);
        val.bits = b;
      } else if (code == kF64) {
        double d = v->NumberValue(ctx).FromMaybe(0);
        std::memcpy(&val.bits, &d, 8);
      }
      // fromJS was given the integer code and set that kind, so the real one is put back here.
      val.kind = kindOf(code);
      out.results.push_back(val);
    });
    return out;
  }

 private:
  // The module is kept for its decoded export signatures and global types. The id is never reused
  // within a script, so when a name is loaded again, wrappers of the earlier instance are not
  // taken for the new one's.
  struct instance {
    std::shared_ptr<Module> module;
    v8::Global<v8::Object> exports;
    int id = 0;
  };

  // Runs fn on the engine thread under a 30 second deadline. Local handles die with the job, so fn
  // must copy its results into plain values. A run that is stopped marks the worker poisoned, and
  // the pool then deletes it once the lease ends.
  template <typename Fn>
  void run(Fn fn) {
    lease_.w->Do([&](Worker& w) {
      Watched watched(w, std::chrono::steady_clock::now() + std::chrono::seconds(30), nullptr);
      v8::TryCatch tc(w.iso);
      fn(w, w.context(), tc);
    });
  }

  static ValKind kindOf(char code) {
    switch (code) {
      case kI32: return ValKind::kI32;
      case kI64: return ValKind::kI64;
      case kF32: return ValKind::kF32;
      case kF64: return ValKind::kF64;
      case 0x70: return ValKind::kFuncRef;
      default: return ValKind::kExternRef;
    }
  }

  ScriptOutcome ended(Worker& w, v8::TryCatch& tc, RunStatus fallback) {
    // Asked first, because a terminated run has no exception text of its own to report.
    if (tc.HasTerminated()) return failure(RunStatus::kDeadline, "deadline reached");
    return failure(fallback, ExceptionText(w.iso, tc));
  }

  // Floats travel as the integer holding their bits, to match the wrapper's signature. A funcref
  // argument can only be null, and an externref is stood for by a plain number, exact up to 2^53.
  static v8::Local<v8::Value> toJS(v8::Isolate* iso, const Val& v) {
    switch (v.kind) {
      case ValKind::kI32:
      case ValKind::kF32: return v8::Integer::New(iso, static_cast<int32_t>(v.bits));
      case ValKind::kI64:
      case ValKind::kF64: return v8::BigInt::New(iso, static_cast<int64_t>(v.bits));
      case ValKind::kFuncRef: return v8::Null(iso);
      case ValKind::kExternRef:
        if (v.null) return v8::Null(iso);
        return v8::Number::New(iso, static_cast<double>(v.bits));
    }
    return v8::Undefined(iso);
  }

  static Val fromJS(v8::Local<v8::Context> ctx, v8::Local<v8::Value> v, char code) {
    Val out;
    out.kind = kindOf(code);
    switch (code) {
      case kI32:
      // Goes through uint32_t so that the upper half stays zero: -1 becomes 0xffffffff, not 64 set
      // bits.
      case kF32: out.bits = static_cast<uint32_t>(v->Int32Value(ctx).FromMaybe(0)); break;
      case kI64:
      case kF64: out.bits = v->IsBigInt() ? static_cast<uint64_t>(v.As<v8::BigInt>()->Int64Value()) : 0; break;
      default:
        out.null = v->IsNull();
        if (v->IsNumber()) out.bits = static_cast<uint64_t>(v->NumberValue(ctx).FromMaybe(0));
        break;
    }
    return out;
  }

  // Replaces fn by its float-as-bits wrapper, made once per export.
  bool wrapped(Worker& w, v8::Local<v8::Context> ctx, v8::TryCatch&, int id, const std::string& field,
               const FuncSig& sig, v8::Local<v8::Function>& fn) {
    v8::Isolate* iso = w.iso;
    // The id is all digits, so the first newline ends it and two different exports cannot share a
    // key.
    std::string key = std::to_string(id) + "\n" + field;
    if (auto b = bound_.find(key); b != bound_.end()) {
      fn = b->second.Get(iso);
      return true;
    }
    // The wrapper's code depends only on the signature, so it is compiled once for each. Two
    // exports that take and give one f32 share the module but get an instance each, bound to their
    // own function.
    std::string sigKey = sig.param_codes + "\n" + sig.result_codes;
    auto mod = wrappers_.find(sigKey);
    if (mod == wrappers_.end()) {
      std::string bin = bitsWrapper(sig);
      v8::Local<v8::WasmModuleObject> mo;
      if (!v8::WasmModuleObject::Compile(iso, {reinterpret_cast<const uint8_t*>(bin.data()), bin.size()}).ToLocal(&mo)) {
        return false;
      }
      mod = wrappers_.emplace(sigKey, v8::Global<v8::WasmModuleObject>(iso, mo)).first;
    }
    auto imports = v8::Object::New(iso), m = v8::Object::New(iso);
    // fn is itself a wasm export, so V8 links the call from wasm to wasm and its floats are not
    // converted to JavaScript numbers.
    m->Set(ctx, str(iso, "f"), fn).Check();
    imports->Set(ctx, str(iso, "m"), m).Check();
    v8::Local<v8::Value> argv[2] = {mod->second.Get(iso), imports};
    v8::Local<v8::Object> inst;
    v8::Local<v8::Value> ev, wv;
    if (!w.instanceConstructor()->NewInstance(ctx, 2, argv).ToLocal(&inst) ||
        !inst->Get(ctx, str(iso, "exports")).ToLocal(&ev) ||
        !ev.As<v8::Object>()->Get(ctx, str(iso, "w")).ToLocal(&wv) || !wv->IsFunction()) {
      return false;
    }
    // fn changes only here, after each step has succeeded; on false the caller still has the
    // original.
    fn = wv.As<v8::Function>();
    bound_.emplace(key, v8::Global<v8::Function>(iso, fn));
    return true;
  }

  // Declared first, so it is destroyed last, after the maps of handles into its isolate.
  Lease lease_;
  int made_ = 0;
  std::map<std::string, instance> named_;  // "" is the current instance
  std::map<std::string, v8::Global<v8::Object>> registered_;
  std::map<std::string, v8::Global<v8::WasmModuleObject>> wrappers_;
  // Entries stay until the script ends, even when their instance's name has been taken over, and
  // keep that instance alive.
  std::map<std::string, v8::Global<v8::Function>> bound_;
};

}  // namespace

std::unique_ptr<Script> NewScript() { return std::make_unique<v8Script>(); }

}  // namespace cv::wasm
