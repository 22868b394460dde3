// The program's side of the compiling engine. V8 lives in a module of its
// own (platform/wasm/v8), loaded on the first compile: loading libnode, which
// the module links, costs about 12 MB resident in relocations and symbol
// tables alone, and a till without plug-ins never compiles a module.
#include <dlfcn.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/wasm/decode.h"
#include "platform/wasm/engine.h"
#include "platform/wasm/engine_internal.h"
#include "platform/wasm/engine_module.h"
#include "platform/wasm/script.h"

namespace cv::wasm {

namespace {

constexpr const char* kModuleName = "cv_wasm_v8.so";

// Beside the program first (where an installed till keeps it), then where
// this build made it.
std::vector<std::string> modulePaths() {
  std::vector<std::string> out;
  char self[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (n > 0) {
    std::string dir(self, static_cast<size_t>(n));
    dir.erase(dir.rfind('/') + 1);
    out.push_back(dir + kModuleName);
  }
#ifdef CV_WASM_V8_MODULE
  out.push_back(CV_WASM_V8_MODULE);
#endif
  return out;
}

struct loadedEngine {
  const internal::EngineEntry* entry = nullptr;
  std::string error;
};

const internal::HostLink kHost = {&internal::Decode, &internal::WithHostExports, &internal::WasiModule,
                                  &internal::PutLEB};

// Loaded once, on first use, and never unloaded: V8 cannot be set up again,
// and the modules compiled in it are shared for the life of the process.
const loadedEngine& engineModule() {
  static const loadedEngine loaded = [] {
    loadedEngine l;
    std::string tried;
    for (const std::string& path : modulePaths()) {
      if (access(path.c_str(), R_OK) != 0) continue;
      void* h = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
      if (!h) {
        const char* why = dlerror();
        tried += (tried.empty() ? "" : "; ") + path + ": " + (why ? why : "not loadable");
        continue;
      }
      auto entry = reinterpret_cast<internal::EngineEntryFn>(dlsym(h, internal::kEngineEntrySymbol));
      if (!entry) {
        tried += (tried.empty() ? "" : "; ") + path + ": no engine entry";
        continue;
      }
      l.entry = entry(&kHost);
      return l;
    }
    l.error = "the compiling engine's module " + std::string(kModuleName) + " could not be loaded" +
              (tried.empty() ? std::string(" (not found)") : ": " + tried);
    return l;
  }();
  return loaded;
}

}  // namespace

CompileOutcome Compile(const uint8_t* data, size_t size) {
  const loadedEngine& e = engineModule();
  if (!e.entry) {
    CompileOutcome out;
    out.error = e.error;
    return out;
  }
  return e.entry->compile(data, size);
}

// A module exists only once the engine has compiled it.
RunOutcome Run(const Module& module, const RunOptions& options) { return engineModule().entry->run(module, options); }

std::unique_ptr<Script> NewScript() {
  const loadedEngine& e = engineModule();
  if (!e.entry) {
    std::fprintf(stderr, "%s\n", e.error.c_str());
    std::abort();
  }
  return e.entry->new_script();
}

}  // namespace cv::wasm
