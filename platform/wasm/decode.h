#pragma once
// What the engine learns of a module from wabt's decoder and validator
// before the compiler sees it: the refusals, the imports to link and their
// signatures, and the memory and start function the host reaches through
// exports of its own. Shared by the engine and its reference; names no wabt
// type.

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "platform/wasm/engine.h"

namespace cv::wasm::internal {

struct FuncSig {
  std::vector<ValType> params, results;
  bool numeric = true;  // false when a reference type appears
  // Every type as its byte in the binary format (0x7f i32 ... 0x6f externref).
  std::string param_codes, result_codes;
};

struct ImportInfo {
  std::string module, name;
  bool func = true;  // false: a table, memory or global (test scripts only)
  FuncSig sig;
};

struct Decoded {
  std::string error;  // non-empty: refused, and why
  std::vector<ImportInfo> imports;
  std::map<std::string, FuncSig> func_exports;
  std::map<std::string, uint8_t> global_exports;  // the value type's byte
  bool has_memory = false;  // a memory of its own (an imported one belongs to its exporter)
  uint64_t initial_pages = 0;
  bool has_start = false;
  uint32_t start = 0;
};

// Decodes and validates; any_imports admits imports other than functions,
// which only test scripts link.
Decoded Decode(const uint8_t* data, size_t size, bool any_imports);

// The export names under which the host reaches an instance's memory and
// start function; a guest may not export these itself.
inline constexpr std::string_view kMemoryExport = "cv:memory";
inline constexpr std::string_view kStartExport = "cv:start";

// The module's bytes with its memory exported as kMemoryExport and its start
// function moved to the export kStartExport, so that the host finds the
// memory and runs the start function as a call of its own, after the
// instance is made. The input has passed Decode.
std::string WithHostExports(std::string_view wasm, const Decoded& d);

}  // namespace cv::wasm::internal
