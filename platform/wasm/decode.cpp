// Built as C++17: wabt's headers do not compile as C++20 or later.
#include "platform/wasm/decode.h"

#include <wabt/binary-reader.h>
#include <wabt/error-formatter.h>
#include <wabt/interp/binary-reader-interp.h>
#include <wabt/interp/interp.h>

#include "platform/wasm/engine_internal.h"
#include "platform/wasm/wabt_features.h"

namespace cv::wasm::internal {

namespace wi = wabt::interp;

namespace {

// The result is never empty, even if wabt recorded no message, so a failed read always leaves text
// in `Decoded::error`.
std::string joinErrors(const wabt::Errors& errors) {
  std::string out;
  for (const auto& e : errors) {
    if (!out.empty()) out += "; ";
    out += e.message;
  }
  return out.empty() ? "invalid module" : out;
}

// wabt's type values are the negative numbers of the binary format's signed encoding, so the low
// seven bits give back the encoded byte: I32 is -1, which becomes 0x7f, and I64 is -2, which
// becomes 0x7e.
uint8_t codeOf(wabt::Type t) { return static_cast<uint8_t>(static_cast<int32_t>(t) & 0x7f); }

FuncSig sigOf(const wi::FuncType& t) {
  FuncSig s;
  // The address of `into` tells which code string goes with it. The code is recorded for each
  // type, but a type outside the four numeric ones adds nothing to `into` and clears `numeric`;
  // after that, positions in the codes and in the ValType list may no longer match.
  auto conv = [&s](wabt::Type v, std::vector<ValType>& into) {
    (&into == &s.params ? s.param_codes : s.result_codes).push_back(static_cast<char>(codeOf(v)));
    switch (v) {
      case wabt::Type::I32: into.push_back(ValType::kI32); break;
      case wabt::Type::I64: into.push_back(ValType::kI64); break;
      case wabt::Type::F32: into.push_back(ValType::kF32); break;
      case wabt::Type::F64: into.push_back(ValType::kF64); break;
      default: s.numeric = false; break;
    }
  };
  for (auto p : t.params) conv(p, s.params);
  for (auto r : t.results) conv(r, s.results);
  return s;
}

// Advances `at` past the bytes it reads and fails if the input ends early or a fifth byte still
// has its continuation bit. Example: e5 8e 26 gives 0x65 + (0x0e << 7) + (0x26 << 14) = 624485.
bool getLEB(std::string_view s, size_t& at, uint32_t& v) {
  v = 0;
  for (int shift = 0; shift < 35; shift += 7) {
    if (at >= s.size()) return false;
    uint8_t b = static_cast<uint8_t>(s[at++]);
    v |= static_cast<uint32_t>(b & 0x7f) << shift;
    if (!(b & 0x80)) return true;
  }
  return false;
}

// A u32 in LEB128 as the binary format allows it: at most five bytes, and
// none of the fifth byte's unused bits set.
bool strictLEB(const uint8_t* p, size_t n, size_t& at, uint32_t& v, std::string& error) {
  v = 0;
  for (int i = 0; i < 5; ++i) {
    if (at >= n) {
      error = "unexpected end";
      return false;
    }
    uint8_t b = p[at++];
    // Four bytes carry 28 bits, so the fifth may add only four more: ff ff ff ff 0f is the largest
    // value, while a last byte of 1f would need a 33rd bit.
    if (i == 4 && (b & 0x70)) {
      error = (b & 0x80) ? "integer representation too long" : "integer too large";
      return false;
    }
    v |= static_cast<uint32_t>(b & 0x7f) << (7 * i);
    if (!(b & 0x80)) return true;
  }
  // Reached when the fifth byte passes the check above but still asks for another, as 0x80 does.
  error = "integer representation too long";
  return false;
}

bool validUTF8(const uint8_t* p, size_t n) {
  for (size_t i = 0; i < n;) {
    uint8_t c = p[i];
    // The lead byte's high bits give the sequence length; 0 marks a byte that cannot start one,
    // such as a continuation byte or 0xf8 and up.
    size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xe ? 3 : (c >> 3) == 0x1e ? 4 : 0;
    if (len == 0 || i + len > n) return false;
    // The mask strips the length marker from the lead byte: 0x1f for two bytes, 0x0f for three,
    // 0x07 for four.
    uint32_t cp = len == 1 ? c : c & (0x7f >> len);
    for (size_t k = 1; k < len; ++k) {
      if ((p[i + k] & 0xc0) != 0x80) return false;
      cp = (cp << 6) | (p[i + k] & 0x3f);
    }
    // Smallest code point for each length, indexed by `len`. It rejects overlong forms: c0 80
    // decodes to 0, below the 0x80 that two bytes must reach.
    static const uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < kMin[len] || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return false;
    i += len;
  }
  return true;
}

// The section framing, which wabt takes loosely for custom sections: sizes
// in strict LEB128 inside the module, and a custom section's name inside
// its section and in UTF-8.
std::string checkSections(const uint8_t* p, size_t n) {
  std::string error;
  // Skips the four-byte magic and the four-byte version.
  size_t at = 8;
  while (at < n) {
    uint8_t id = p[at++];
    uint32_t len = 0;
    if (!strictLEB(p, n, at, len, error)) return "section size: " + error;
    // `at` never exceeds `n`, so the subtraction cannot wrap, whereas adding `len` to `at` first
    // could where size_t is 32 bits.
    if (len > n - at) return "section size: unexpected end";
    const size_t end = at + len;
    if (id == 0) {
      uint32_t name = 0;
      // The limit is `end`, not `n`, so a name length cannot be read from the next section. A
      // custom section of size 0 fails here, since even an empty name needs its length byte.
      if (!strictLEB(p, end, at, name, error)) return "custom section name: " + error;
      if (name > end - at) return "custom section name: unexpected end";
      if (!validUTF8(p + at, name)) return "custom section name: malformed UTF-8 encoding";
    }
    at = end;
  }
  return "";
}

void putName(std::string& out, std::string_view name) {
  PutLEB(out, static_cast<uint32_t>(name.size()));
  out.append(name);
}

}  // namespace

// The loop body runs before the test, so 0 still produces one byte. Example: 300 becomes ac 02.
void PutLEB(std::string& out, uint32_t v) {
  do {
    uint8_t b = v & 0x7f;
    v >>= 7;
    if (v) b |= 0x80;
    out.push_back(static_cast<char>(b));
  } while (v);
}

// Failure is reported through `error` alone; fields filled before a later check fails stay filled,
// so callers must look at `error` first.
Decoded Decode(const uint8_t* data, size_t size, bool any_imports) {
  Decoded d;
  wi::ModuleDesc desc;
  wabt::Errors errors;
  wabt::ReadBinaryOptions options(SupportedFeatures(), nullptr, /*read_debug_names=*/false,
                                  /*stop_on_first_error=*/true, /*fail_on_custom_section_error=*/false);
  if (wabt::Failed(wi::ReadBinaryInterp("plugin.wasm", data, size, options, &errors, &desc))) {
    d.error = joinErrors(errors);
    return d;
  }
  if (std::string bad = checkSections(data, size); !bad.empty()) {
    d.error = bad;
    return d;
  }
  // The reader lets some SIMD instructions through with SIMD disabled (the
  // loads that widen, among others); the decoded code says what a module
  // really uses. The prefixes are those of SIMD and of threads.
  for (wi::Istream::Offset at = 0; at < desc.istream.end();) {
    wi::Instr instr = desc.istream.Read(&at);
    if (instr.op.GetPrefix() == 0xfd || instr.op.GetPrefix() == 0xfe) {
      d.error = std::string("opcode ") + instr.op.GetName() + " is not supported";
      return d;
    }
  }
  for (const auto& imp : desc.imports) {
    ImportInfo info{imp.type.module, imp.type.name, imp.type.type->kind == wabt::ExternalKind::Func, {}};
    if (!info.func && !any_imports) {
      d.error = "import " + info.module + "." + info.name + ": only functions can be imported";
      return d;
    }
    if (info.func) info.sig = sigOf(*wabt::cast<wi::FuncType>(imp.type.type.get()));
    d.imports.push_back(std::move(info));
  }
  for (const auto& e : desc.exports) {
    // `WithHostExports` adds exports under these names, and export names must be unique within a
    // module.
    if (e.type.name == kMemoryExport || e.type.name == kStartExport) {
      d.error = "export " + e.type.name + ": the name is reserved";
      return d;
    }
    if (e.type.type->kind == wabt::ExternalKind::Func) {
      d.func_exports[e.type.name] = sigOf(*wabt::cast<wi::FuncType>(e.type.type.get()));
    } else if (e.type.type->kind == wabt::ExternalKind::Global) {
      d.global_exports[e.type.name] = codeOf(wabt::cast<wi::GlobalType>(e.type.type.get())->type);
    }
  }
  if (!desc.memories.empty()) {
    d.has_memory = true;
    d.initial_pages = desc.memories[0].type.limits.initial;
  }
  if (!desc.starts.empty()) {
    d.has_start = true;
    d.start = desc.starts[0].func_index;
  }
  return d;
}

// Expects the bytes that `Decode` accepted together with its result. Copies the module section by
// section, adding the memory and start function as exports and dropping the start section.
std::string WithHostExports(std::string_view in, const Decoded& d) {
  // Holds the encoded entries without their count, because the count depends on whether they join
  // an existing export section or form a new one.
  std::string extra;
  uint32_t added = 0;
  if (d.has_memory) {
    putName(extra, kMemoryExport);
    // An export entry is a name, a kind byte and an index: kind 2 is a memory, kind 0 a function.
    extra.push_back(0x02);
    PutLEB(extra, 0);
    ++added;
  }
  if (d.has_start) {
    putName(extra, kStartExport);
    extra.push_back(0x00);
    PutLEB(extra, d.start);
    ++added;
  }
  if (added == 0) return std::string(in);
  auto section = [](uint8_t id, std::string_view payload) {
    std::string s(1, static_cast<char>(id));
    PutLEB(s, static_cast<uint32_t>(payload.size()));
    s.append(payload);
    return s;
  };
  std::string out(in.substr(0, 8));
  bool placed = false;
  size_t at = 8;
  while (at < in.size()) {
    uint8_t id = static_cast<uint8_t>(in[at++]);
    uint32_t len = 0;
    if (!getLEB(in, at, len) || len > in.size() - at) return std::string(in);  // validated: cannot happen
    std::string_view payload = in.substr(at, len);
    at += len;
    if (id == 8) continue;  // the start section: its function runs through the export instead
    if (id == 7) {
      size_t p = 0;
      uint32_t count = 0;
      if (!getLEB(payload, p, count)) return std::string(in);
      std::string merged;
      // A larger count can take more bytes (126 + 2 = 128 needs two), so the section is rebuilt
      // with a new size instead of being patched in place.
      PutLEB(merged, count + added);
      merged.append(payload.substr(p));
      merged.append(extra);
      out += section(7, merged);
      placed = true;
      continue;
    }
    // Sections that follow the export section in a module's order.
    if (!placed && (id == 9 || id == 10 || id == 11 || id == 12)) {
      std::string fresh;
      PutLEB(fresh, added);
      fresh.append(extra);
      out += section(7, fresh);
      placed = true;
    }
    out += section(id, payload);
  }
  // No export section and nothing that must follow one, as in a module that only declares a
  // memory: the new section goes last.
  if (!placed) {
    std::string fresh;
    PutLEB(fresh, added);
    fresh.append(extra);
    out += section(7, fresh);
  }
  return out;
}

}  // namespace cv::wasm::internal
