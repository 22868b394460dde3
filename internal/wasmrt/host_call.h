#pragma once
// What every host function of module "cv" shares: its call's HostState, its
// arguments as words, its result, reads of guest memory and the common
// guard. Included by the host function files only.

#include <cstdint>
#include <optional>
#include <string_view>

#include "internal/wasmrt/host_module.h"
#include "platform/wasm/engine.h"

namespace cv::wasmrt::host {

inline HostState* stateOf(wasm::HostCall& hc) { return static_cast<HostState*>(hc.User()); }

inline uint32_t u32(const uint64_t* a, int i) { return static_cast<uint32_t>(a[i]); }
inline int32_t s32(const uint64_t* a, int i) { return static_cast<int32_t>(static_cast<uint32_t>(a[i])); }

inline void answer(uint64_t* r, int32_t v) { r[0] = static_cast<uint32_t>(v); }

// nullopt when the range is outside the memory; valid until the host function returns.
inline std::optional<std::string_view> readGuest(wasm::HostCall& hc, uint32_t ptr, uint32_t len) {
  const uint8_t* p = hc.memory().Span(ptr, len);
  if (!p) return std::nullopt;
  return std::string_view(reinterpret_cast<const char*>(p), len);
}

// The common guard: a call's state with a database, never while parsing an
// import file; 0 when the function may go on.
inline int32_t guard(HostState* st) {
  if (st && st->dry) return kRefused;
  if (!st || !st->db) return kHostFailure;
  if (st->fileImport) return kRefused;
  return 0;
}

// The operator the call acts for, or why there is none ("outside an
// operator's ui ask", "the operator's session has ended").
const agentaction::BoundOperator* askingOperator(HostState& st, std::string& reason);

// The host functions of the families that live in files of their own.
void HTTPRequest(wasm::HostCall& hc, const uint64_t* a, uint64_t* r);
void HTTPOpen(wasm::HostCall& hc, const uint64_t* a, uint64_t* r);
void HTTPWrite(wasm::HostCall& hc, const uint64_t* a, uint64_t* r);
void HTTPStatus(wasm::HostCall& hc, const uint64_t* a, uint64_t* r);
void HTTPRead(wasm::HostCall& hc, const uint64_t* a, uint64_t* r);
void HTTPClose(wasm::HostCall& hc, const uint64_t* a, uint64_t* r);
void TCPOpen(wasm::HostCall& hc, const uint64_t* a, uint64_t* r);
void TCPWrite(wasm::HostCall& hc, const uint64_t* a, uint64_t* r);
void TCPRead(wasm::HostCall& hc, const uint64_t* a, uint64_t* r);
void TCPClose(wasm::HostCall& hc, const uint64_t* a, uint64_t* r);
void ViewQuery(wasm::HostCall& hc, const uint64_t* a, uint64_t* r);
void ActionPropose(wasm::HostCall& hc, const uint64_t* a, uint64_t* r);
void SecretSet(wasm::HostCall& hc, const uint64_t* a, uint64_t* r);
void BlobPutOpen(wasm::HostCall& hc, const uint64_t* a, uint64_t* r);
void BlobWrite(wasm::HostCall& hc, const uint64_t* a, uint64_t* r);
void BlobCommit(wasm::HostCall& hc, const uint64_t* a, uint64_t* r);
void BlobGetOpen(wasm::HostCall& hc, const uint64_t* a, uint64_t* r);
void BlobRead(wasm::HostCall& hc, const uint64_t* a, uint64_t* r);
void BlobDelete(wasm::HostCall& hc, const uint64_t* a, uint64_t* r);
void BlobList(wasm::HostCall& hc, const uint64_t* a, uint64_t* r);
void DeviceIDGet(wasm::HostCall& hc, const uint64_t* a, uint64_t* r);
void DeviceLocalIPsGet(wasm::HostCall& hc, const uint64_t* a, uint64_t* r);
void DeviceTimezoneGet(wasm::HostCall& hc, const uint64_t* a, uint64_t* r);
void JobProgress(wasm::HostCall& hc, const uint64_t* a, uint64_t* r);
void UploadOpen(wasm::HostCall& hc, const uint64_t* a, uint64_t* r);
void UploadRead(wasm::HostCall& hc, const uint64_t* a, uint64_t* r);
void UploadClose(wasm::HostCall& hc, const uint64_t* a, uint64_t* r);
void ItemImageOpen(wasm::HostCall& hc, const uint64_t* a, uint64_t* r);
void ItemImageRead(wasm::HostCall& hc, const uint64_t* a, uint64_t* r);
void PaymentProviderCall(wasm::HostCall& hc, const uint64_t* a, uint64_t* r);
void TapToPayRequest(wasm::HostCall& hc, const uint64_t* a, uint64_t* r);

}  // namespace cv::wasmrt::host
