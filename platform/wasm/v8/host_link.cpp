// Built as C++17 into the engine's module: the decoder and WASI functions the
// module's engine calls are the program's own, reached through the table the
// program handed over at load, so wabt and the WASI code live once, in the
// program.
#include "platform/wasm/engine_internal.h"
#include "platform/wasm/engine_module.h"

namespace cv::wasm {

std::unique_ptr<Script> NewScript();

namespace internal {

namespace {
const HostLink* g_host = nullptr;
}  // namespace

Decoded Decode(const uint8_t* data, size_t size, bool any_imports) { return g_host->decode(data, size, any_imports); }
std::string WithHostExports(std::string_view wasm, const Decoded& d) { return g_host->with_host_exports(wasm, d); }
const HostModule& WasiModule() { return g_host->wasi_module(); }
void PutLEB(std::string& out, uint32_t v) { g_host->put_leb(out, v); }

}  // namespace internal
}  // namespace cv::wasm

extern "C" __attribute__((visibility("default"))) const cv::wasm::internal::EngineEntry* cv_wasm_v8_engine(
    const cv::wasm::internal::HostLink* host) {
  static const cv::wasm::internal::EngineEntry entry = {&cv::wasm::Compile, &cv::wasm::Run, &cv::wasm::NewScript};
  cv::wasm::internal::g_host = host;
  return &entry;
}
