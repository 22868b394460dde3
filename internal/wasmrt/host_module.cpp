/*
 * Host functions a plug-in's WebAssembly code imports, and the table that offers them. In the
 * functions defined here, a call fetches its HostState, turns away callers that may not use it,
 * reads its arguments from guest memory, and then asks a repository, an import file or the run's
 * row sink. A length or a negative code goes back in the same result, so no valid length may be
 * negative. Published events are only queued in the HostState. Log lines pass a limiter that may
 * be shared between calls, so it does its own locking.
 */
#include "internal/wasmrt/host_module.h"

#include <cstring>
#include <nlohmann/json.hpp>

#include "internal/base/text.h"
#include "internal/clock/clock.h"
#include "internal/db/db.h"
#include "internal/db/uuid.h"
#include "internal/logging/logger.h"
#include "internal/pluginreg/plugin_repo.h"
#include "internal/pluginreg/settings_repo.h"
#include "internal/pluginreg/storage_repo.h"
#include "internal/plugins/import_files.h"
#include "internal/plugins/import_row_sink.h"
#include "internal/plugins/permission_check.h"
#include "internal/wasmrt/host_call.h"
#include "platform/wasm/engine.h"

namespace cv::wasmrt {

namespace {

constexpr size_t kMaxEventName = 256;
constexpr size_t kMaxEventPayload = 65536;
// A call at hop 2 may still publish, and its event carries hop 3; a call at hop 3 is refused. That
// ends a chain of plug-ins answering each other's events.
constexpr int kMaxHop = 3;
constexpr size_t kMaxPublishedPerCall = 100;

using host::answer;
using host::guard;
using host::readGuest;
using host::stateOf;
using host::u32;

// The result is a view into the caller's bytes, so it lives no longer than they do. Text of
// nothing but white space comes back empty.
std::string_view trimSpace(std::string_view s) {
  auto sp = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!s.empty() && sp(s.front())) s.remove_prefix(1);
  while (!s.empty() && sp(s.back())) s.remove_suffix(1);
  return s;
}

// There is no result slot, so a missing state or a bad range ends in silence. Neither the database
// nor the dry flag is looked at, which lets a candidate module log before it is installed.
void logWrite(wasm::HostCall& hc, const uint64_t* a, uint64_t*) {
  HostState* st = stateOf(hc);
  if (!st) return;
  auto msg = readGuest(hc, u32(a, 0), u32(a, 1));
  if (!msg) return;
  std::string_view text = trimSpace(*msg);
  if (text.size() > LogLimiter::kMaxLine) {
    // Steps back to a character's first byte so that UTF-8 text is not split. If a three-byte
    // character starts at 4095, text[4096] is a continuation byte, cut moves to 4095 and the whole
    // character is left out. Reading text[cut] is in range because the text is longer than
    // kMaxLine.
    size_t cut = LogLimiter::kMaxLine;
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
    text = text.substr(0, cut);
  }
  int64_t dropped = 0;
  // Without a limiter every line passes. A refused line ends here, and its count is reported ahead
  // of the next line that gets through.
  if (st->logRate && !st->logRate->Allow(st->pluginID, dropped)) return;
  if (dropped > 0) {
    logging::L().Warnf("[wasm:{}] log_write: {} lines dropped over the limit of 20 a second", st->pluginID, dropped);
  }
  logging::L().Infof("[wasm:{}] {}", st->pluginID, text);
}

void settingsGet(wasm::HostCall& hc, const uint64_t* a, uint64_t* r) {
  HostState* st = stateOf(hc);
  if (int32_t g = guard(st)) return answer(r, g);
  auto key = readGuest(hc, u32(a, 0), u32(a, 1));
  if (!key || key->empty()) return answer(r, kBadArgument);
  auto got = pluginreg::PluginSettingsRepo().GetPluginSetting(st->ctx, *st->db, st->pluginID, *key, {});
  if (!got) return answer(r, kHostFailure);
  if (!got->found) return answer(r, kNotFound);
  std::string value = got->value;
  // Parsing without exceptions yields a discarded value for malformed text, which is not a string,
  // so the stored text is returned as it is. A stored "abc" with its quotes is five bytes and
  // answers three; 42 stays 42.
  auto doc = nlohmann::json::parse(value, nullptr, false);
  if (doc.is_string()) value = doc.get<std::string>();
  answer(r, WriteGuest(hc.memory(), u32(a, 2), u32(a, 3), value));
}

void storageGet(wasm::HostCall& hc, const uint64_t* a, uint64_t* r) {
  HostState* st = stateOf(hc);
  if (int32_t g = guard(st)) return answer(r, g);
  auto key = readGuest(hc, u32(a, 0), u32(a, 1));
  if (!key || key->empty()) return answer(r, kBadArgument);
  std::string k(*key);
  // Arguments are checked first, so a bad pointer or an empty key answers kBadArgument and leaves
  // no permission refusal in the audit log.
  if (!plugins::CheckPermission(st->ctx, *st->db, st->pluginID, "storage")) return answer(r, kRefused);
  auto v = pluginreg::PluginStorageRepo().StorageGet(st->ctx, *st->db, st->pluginID, k);
  // Only a missing key is told apart; any other storage error reaches the guest as a host failure,
  // without detail.
  if (!v) return answer(r, Is(v.error(), pluginreg::ErrStorageNotFound) ? kNotFound : kHostFailure);
  answer(r, WriteGuest(hc.memory(), u32(a, 2), u32(a, 3), *v));
}

void storageSet(wasm::HostCall& hc, const uint64_t* a, uint64_t* r) {
  HostState* st = stateOf(hc);
  if (int32_t g = guard(st)) return answer(r, g);
  auto key = readGuest(hc, u32(a, 0), u32(a, 1));
  auto val = readGuest(hc, u32(a, 2), u32(a, 3));
  // An empty value is allowed and stored; an empty key is not.
  if (!key || !val || key->empty()) return answer(r, kBadArgument);
  std::string k(*key), v(*val);  // the guest's memory is only ours until we return
  if (!plugins::CheckPermission(st->ctx, *st->db, st->pluginID, "storage")) return answer(r, kRefused);
  // The till's legal register entries share this storage: a plug-in reads
  // them but never rewrites them. The listing matches the prefix in either
  // letter case, so the refusal does too.
  if (pluginreg::ReservedStorageKey(k)) return answer(r, kRefused);
  auto put = pluginreg::PluginStorageRepo().StorageSet(st->ctx, *st->db, st->pluginID, k, v);
  // A limit set by the repository is the guest's mistake and answers kBadArgument, as for a key of
  // 129 bytes. Other errors are the host's.
  if (!put) return answer(r, Is(put.error(), pluginreg::ErrStorageLimit) ? kBadArgument : kHostFailure);
  answer(r, 0);
}

// Leaves a log line and an audit row for an event refused for its depth. The caller asks
// ShouldAuditDrop first, so a looping plug-in does not fill the audit log. A failed write is only
// logged, and the guest's answer stays the same.
void auditPublishDropped(HostState& st, const std::string& name) {
  logging::L().Warnf(
      "[wasm:{}] event_publish {} dropped: raised while handling a published event at depth {} (limit {}); further "
      "drops within 1s are suppressed",
      st.pluginID, name, st.hop, kMaxHop);
  // An audit row without a proper id is better than none, so a failed UUID falls back to a fixed
  // word.
  auto id = db::NewUUID();
  nlohmann::json data = {{"plugin_id", st.pluginID},
                         {"event_type", name},
                         {"depth", st.hop},
                         {"limit", kMaxHop},
                         {"note", "further drops by this plugin within 1s are coalesced into this entry"}};
  // Written even when the call's own time has run out.
  auto w = pluginreg::PluginRepo().InsertAuditRaw(Context::Background(), *st.db, "event_publish_dropped", "event",
                                                  id ? *id : std::string("unknown"), data, clock::Now());
  if (!w) logging::L().Warnf("[wasm:{}] audit event_publish drop: {}", st.pluginID, w.error());
}

void eventPublish(wasm::HostCall& hc, const uint64_t* a, uint64_t* r) {
  HostState* st = stateOf(hc);
  // The dry flag must be tested before the database: a candidate run has no database and would
  // otherwise answer kHostFailure instead of kRefused.
  if (st && st->dry) return answer(r, kRefused);
  if (st && st->db && st->fileImport) return answer(r, kRefused);
  if (!st || !st->db || !st->publishRate) return answer(r, kHostFailure);
  const uint32_t name_len = u32(a, 1), payload_len = u32(a, 3);
  if (name_len > kMaxEventName) return answer(r, kBadArgument);
  // Asked before the name or payload is read, so a flood of bad calls meets the limit too. Only an
  // over-long name is turned away earlier.
  if (!st->publishRate->Allow(st->pluginID)) return answer(r, kOverLimit);
  auto name_view = readGuest(hc, u32(a, 0), name_len);
  if (!name_view) return answer(r, kBadArgument);
  std::string name(*name_view);
  if (auto ok = CheckPluginEventName(st->pluginID, name); !ok) {
    logging::L().Infof("[wasm:{}] event_publish denied: {} is {}", st->pluginID, Quote(name), ok.error());
    return answer(r, kRefused);
  }
  if (payload_len > kMaxEventPayload) return answer(r, kBadArgument);
  auto body = readGuest(hc, u32(a, 2), payload_len);
  if (!body) return answer(r, kBadArgument);
  // An empty payload becomes JSON null, so what is queued is always valid JSON. The check below
  // only validates; the guest's own bytes are kept, not a reformatted copy.
  std::string payload = body->empty() ? "null" : std::string(*body);
  if (!nlohmann::json::accept(payload)) return answer(r, kBadArgument);
  // Depth is judged after the name and payload, so a malformed event answers its own code and is
  // never audited as a dropped one.
  if (st->hop >= kMaxHop) {
    if (st->publishRate->ShouldAuditDrop(st->pluginID)) auditPublishDropped(*st, name);
    return answer(r, kOverLimit);
  }
  // Counts this call's queue, apart from the rate limit: with 100 events queued, the 101st is
  // refused even if the limiter would allow it.
  if (st->published.size() >= kMaxPublishedPerCall) return answer(r, kOverLimit);
  auto id = db::NewUUID();
  if (!id) return answer(r, kHostFailure);
  // The event is queued with the host's own id and time, and one hop deeper than this call. The
  // guest cannot choose any of the three.
  st->published.push_back(
      eventbus::Event{.ID = *id, .Type = name, .Timestamp = clock::Now(), .Payload = payload, .Hop = st->hop + 1});
  answer(r, 0);
}

// The import-file functions serve calls that parse an import file too; a
// handle reaches only a file the till registered for this plug-in.
int32_t importGuard(HostState* st) {
  // Unlike event_publish, this does not refuse a fileImport call, since such calls are the ones
  // that need these functions. The dry flag again comes before the database.
  if (st && st->dry) return kRefused;
  if (!st || !st->db) return kHostFailure;
  return 0;
}

int32_t importFileCode(const Error& e) { return Is(e, plugins::ErrUnknownImportFile) ? kNotFound : kHostFailure; }

void importFileSize(wasm::HostCall& hc, const uint64_t* a, uint64_t* r) {
  HostState* st = stateOf(hc);
  // The result is an i64, so it is written to r[0] directly. Error codes are widened with their
  // sign: -1 fills all 64 bits and is still -1 when the guest narrows it.
  int64_t out = importGuard(st);
  if (out == 0) {
    auto size = plugins::ImportFileSize(st->pluginID, static_cast<int32_t>(u32(a, 0)));
    out = size ? *size : importFileCode(size.error());
  }
  r[0] = static_cast<uint64_t>(out);
}

void importFileRead(wasm::HostCall& hc, const uint64_t* a, uint64_t* r) {
  HostState* st = stateOf(hc);
  if (int32_t g = importGuard(st)) return answer(r, g);
  // Capacity is cut to one chunk before the range check, so only the bytes that can be written
  // must lie inside guest memory. Capacity 0 needs no valid pointer, yet the handle is still
  // looked up.
  uint32_t cap = std::min<uint32_t>(u32(a, 2), static_cast<uint32_t>(plugins::kImportFileReadChunk));
  uint8_t* buf = cap == 0 ? nullptr : hc.memory().Span(u32(a, 1), cap);
  if (cap > 0 && !buf) return answer(r, kBadArgument);
  std::span<char> into(reinterpret_cast<char*>(buf), cap);
  auto n = plugins::ReadImportFile(st->pluginID, static_cast<int32_t>(u32(a, 0)), into);
  if (!n) return answer(r, importFileCode(n.error()));
  answer(r, static_cast<int32_t>(*n));
}

void importFileClose(wasm::HostCall& hc, const uint64_t* a, uint64_t* r) {
  HostState* st = stateOf(hc);
  if (int32_t g = importGuard(st)) return answer(r, g);
  auto closed = plugins::CloseImportFileEarly(st->pluginID, static_cast<int32_t>(u32(a, 0)));
  answer(r, closed ? 0 : importFileCode(closed.error()));
}

void importRowsSubmit(wasm::HostCall& hc, const uint64_t* a, uint64_t* r) {
  HostState* st = stateOf(hc);
  if (int32_t g = importGuard(st)) return answer(r, g);
  if (!st->importSink) {
    logging::L().Infof("[wasm:{}] import_rows_submit denied: not inside an API-source or file-rows import run",
                       st->pluginID);
    return answer(r, kRefused);
  }
  // Past the run's byte limit the sink refuses without reading the body.
  uint32_t len = u32(a, 1);
  // Tested before readGuest, so an oversized length gets the sink's answer even when its range is
  // also outside the memory.
  if (len > plugins::kImportBytesPerRun) return answer(r, st->importSink->RefuseOversized());
  auto body = readGuest(hc, u32(a, 0), len);
  if (!body) return answer(r, kBadArgument);
  answer(r, st->importSink->Submit(*body));
}

wasm::HostModule build() {
  using V = wasm::ValType;
  wasm::HostModule m;
  m.name = "cv";
  auto add = [&](const char* name, int params, std::vector<V> results, wasm::HostFn fn) {
    // Every parameter is an i32, so params alone fixes the signature. It must match both the
    // guest's import and the highest index the function reads from its arguments.
    m.funcs.push_back({name, std::vector<V>(static_cast<size_t>(params), V::kI32), std::move(results), std::move(fn)});
  };
  const std::vector<V> i32 = {V::kI32};
  add("log_write", 2, {}, logWrite);
  add("storage_get", 4, i32, storageGet);
  add("storage_set", 4, i32, storageSet);
  add("http_request", 4, i32, host::HTTPRequest);
  add("settings_get", 4, i32, settingsGet);
  add("tcp_open", 4, i32, host::TCPOpen);
  add("tcp_write", 3, i32, host::TCPWrite);
  add("tcp_read", 4, i32, host::TCPRead);
  add("tcp_close", 1, i32, host::TCPClose);
  // The one function that returns an i64.
  add("import_file_size", 1, {V::kI64}, importFileSize);
  add("import_file_read", 3, i32, importFileRead);
  add("import_file_close", 1, i32, importFileClose);
  add("import_rows_submit", 2, i32, importRowsSubmit);
  add("upload_open", 2, i32, host::UploadOpen);
  add("upload_read", 3, i32, host::UploadRead);
  add("upload_close", 1, i32, host::UploadClose);
  add("http_open", 2, i32, host::HTTPOpen);
  add("http_write", 3, i32, host::HTTPWrite);
  add("http_status", 3, i32, host::HTTPStatus);
  add("http_read", 3, i32, host::HTTPRead);
  add("http_close", 1, i32, host::HTTPClose);
  add("view_query", 6, i32, host::ViewQuery);
  add("action_propose", 6, i32, host::ActionPropose);
  add("secret_set", 4, i32, host::SecretSet);
  add("blob_put_open", 2, i32, host::BlobPutOpen);
  add("blob_write", 3, i32, host::BlobWrite);
  add("blob_commit", 1, i32, host::BlobCommit);
  add("blob_get_open", 2, i32, host::BlobGetOpen);
  add("blob_read", 3, i32, host::BlobRead);
  add("blob_delete", 2, i32, host::BlobDelete);
  add("blob_list", 2, i32, host::BlobList);
  add("item_image_open", 4, i32, host::ItemImageOpen);
  add("item_image_read", 3, i32, host::ItemImageRead);
  add("event_publish", 4, i32, eventPublish);
  add("job_progress", 3, i32, host::JobProgress);
  add("device_id_get", 2, i32, host::DeviceIDGet);
  add("device_local_ips_get", 2, i32, host::DeviceLocalIPsGet);
  add("device_timezone_get", 2, i32, host::DeviceTimezoneGet);
  add("payment_provider_call", 8, i32, host::PaymentProviderCall);
  add("tap_to_pay_request", 4, i32, host::TapToPayRequest);
  return m;
}

}  // namespace

// Refused lines are counted per plug-in and handed over with the next line allowed. If 30 lines
// are refused, the next one through sets dropped to 30 and the count restarts at 0. The lock
// covers the bucket and the map together, so no drop is lost or reported twice.
bool LogLimiter::Allow(const std::string& plugin, int64_t& dropped) {
  std::lock_guard lk(mu_);
  if (!bucket_.Allow(plugin)) {
    ++dropped_[plugin];
    dropped = 0;
    return false;
  }
  dropped = dropped_[plugin];
  dropped_[plugin] = 0;
  return true;
}

// Clears the bucket and the drop count under one lock; drops not yet reported are forgotten with
// them.
void LogLimiter::Forget(const std::string& plugin) {
  std::lock_guard lk(mu_);
  bucket_.Forget(plugin);
  dropped_.erase(plugin);
}

int32_t WriteGuest(wasm::Memory& mem, uint32_t ptr, uint32_t cap, std::string_view data) {
  // Only the bytes really written must be in range. For 10 bytes and a capacity of 4, four are
  // copied and 10 is returned, so the guest can call again with enough room. With capacity 0 the
  // pointer is not checked at all.
  size_t n = std::min<size_t>(cap, data.size());
  if (n > 0) {
    uint8_t* p = mem.Span(ptr, static_cast<uint32_t>(n));
    if (!p) return kBadArgument;
    std::memcpy(p, data.data(), n);
  }
  return static_cast<int32_t>(data.size());
}

const wasm::HostModule& CvHostModule() {
  // Built on the first call, which C++ makes safe across threads, then shared for the life of the
  // program. Callers that want changes must copy it.
  static const wasm::HostModule m = build();
  return m;
}

}  // namespace cv::wasmrt
