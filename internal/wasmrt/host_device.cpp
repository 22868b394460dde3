// device_id_get, device_local_ips_get, device_timezone_get: what a plug-in
// holding "device-info" may learn about the till, each hand-out audited
// first; and job_progress, the progress report of a long job call.
#include <nlohmann/json.hpp>

#include "internal/base/text.h"
#include "internal/base/time.h"
#include "internal/clock/clock.h"
#include "internal/db/db.h"
#include "internal/db/uuid.h"
#include "internal/logging/logger.h"
#include "internal/pluginreg/permissions_repo.h"
#include "internal/pluginreg/plugin_repo.h"
#include "internal/plugins/permission_check.h"
#include "internal/settings/settings_repo.h"
#include "internal/wasmrt/egress.h"
#include "internal/wasmrt/host_call.h"

namespace cv::wasmrt {

namespace {

// Counted in bytes and inclusive: a message of 256 bytes passes, one of 257 is answered
// kBadArgument.
constexpr size_t kMaxProgressMessage = 256;

// Answers 0 when the grant is held, kRefused when it is not, and kHostFailure when the lookup
// itself fails. A database error therefore never passes for a denial and leaves no denial row.
int32_t deviceInfoAllowed(HostState& st, std::string_view fn) {
  auto chk = pluginreg::PluginPermissionsRepo().CheckPermission(st.ctx, *st.db, st.pluginID, "device-info");
  if (!chk) {
    logging::L().Errorf("[wasm:{}] {}: permission lookup failed ({})", st.pluginID, fn, chk.error());
    return kHostFailure;
  }
  if (chk->found && chk->granted) return 0;
  plugins::CheckPermission(st.ctx, *st.db, st.pluginID, "device-info")
      .Ignore("asked only for the audit row of the denial; the answer is known");
  return kRefused;
}

// Writes the audit row before the value, so nothing reaches the guest unrecorded. The first two
// arguments are the guest's buffer and its capacity. A buffer that is too small still costs an
// audit row, since the guest learns the length.
int32_t handOut(wasm::HostCall& hc, HostState& st, std::string_view fn, const uint64_t* a, std::string_view value) {
  auto w = pluginreg::PluginRepo().InsertAudit(st.ctx, *st.db, "device_info_read", st.pluginID,
                                               nlohmann::json{{"function", fn}}, clock::Now());
  if (!w) {
    logging::L().Errorf("[wasm:{}] {}: audit write failed, refusing ({})", st.pluginID, fn, w.error());
    return kHostFailure;
  }
  return WriteGuest(hc.memory(), host::u32(a, 0), host::u32(a, 1), value);
}

// Common path of the three device calls: guard, permission, value, audit, write. The value is
// produced only after the permission check, so a refused call cannot create the stored identifier
// as a side effect.
template <class ValueFn>
void deviceInfo(wasm::HostCall& hc, const uint64_t* a, uint64_t* r, std::string_view fn, ValueFn value) {
  HostState* st = host::stateOf(hc);
  if (int32_t g = host::guard(st)) return host::answer(r, g);
  if (int32_t code = deviceInfoAllowed(*st, fn)) return host::answer(r, code);
  // A value that cannot be produced ends the call before the audit, so the log does not claim a
  // read that never happened.
  std::optional<std::string> v = value(*st);
  if (!v) return host::answer(r, kHostFailure);
  host::answer(r, handOut(hc, *st, fn, a, *v));
}

// The new UUID is only a candidate: once an identifier is stored under the key, that one comes
// back and the candidate is dropped.
std::optional<std::string> deviceID(HostState& st) {
  auto fresh = db::NewUUID();
  if (!fresh) {
    logging::L().Errorf("[wasm:{}] device_id_get: {}", st.pluginID, fresh.error());
    return std::nullopt;
  }
  auto got = settings::SettingsRepo(*st.db).GetOrCreate(st.ctx, *st.db, "till_identity.device_info_id", *fresh);
  if (!got) {
    logging::L().Errorf("[wasm:{}] device_id_get: {}", st.pluginID, got.error());
    return std::nullopt;
  }
  std::string id(TrimSpace(*got));
  // Checked after trimming, so a stored value of nothing but spaces counts as blank too and is
  // refused instead of handed out.
  if (id.empty()) {
    logging::L().Errorf("[wasm:{}] device_id_get: stored device id is blank, refusing", st.pluginID);
    return std::nullopt;
  }
  return id;
}

}  // namespace

// Gives a JSON array without duplicates, IPv4 before IPv6 and each group in numeric order, so the
// text does not depend on the order in which interfaces are listed.
Result<std::string> DeviceLocalIPsJSON() {
  auto all = InterfaceAddrs();
  if (!all) return Fail(Wrap(all.error(), "interface addresses"));
  std::vector<IPAddr> v4, v6;
  for (const auto& entry : *all) {
    IPAddr ip = Unmap(entry.ip);
    // Only the first len bytes belong to the address, so the test stops there. It catches the
    // all-zero address of either family.
    const bool unspecified = std::all_of(ip.bytes.begin(), ip.bytes.begin() + ip.len, [](uint8_t b) { return b == 0; });
    if (IsLoopbackIP(ip) || unspecified) continue;
    auto& group = ip.len == 4 ? v4 : v6;
    if (std::find(group.begin(), group.end(), ip) == group.end()) group.push_back(ip);
  }
  // Compares raw bytes, not text: an address starting with 9 sorts before one starting with 10,
  // which a string comparison would reverse.
  auto numeric = [](const IPAddr& x, const IPAddr& y) { return x.bytes < y.bytes; };
  std::sort(v4.begin(), v4.end(), numeric);
  std::sort(v6.begin(), v6.end(), numeric);
  // Made an array explicitly, so that a till without usable addresses yields [] and not null.
  nlohmann::json out = nlohmann::json::array();
  for (const auto& ip : v4) out.push_back(ip.String());
  for (const auto& ip : v6) out.push_back(ip.String());
  return out.dump();
}

// The sign is taken first and the rest computed on the absolute value, so offsets under an hour
// keep it: -1800 gives UTC-00:30. For -12600, 12600 / 3600 is 3 and the remaining 1800 seconds are
// 30 minutes, hence UTC-03:30.
std::string FormatUTCOffset(int offset_seconds) {
  const char sign = offset_seconds < 0 ? '-' : '+';
  const int abs = offset_seconds < 0 ? -offset_seconds : offset_seconds;
  return fmt::format("UTC{}{:02d}:{:02d}", sign, abs / 3600, (abs % 3600) / 60);
}

namespace {

// Arguments are percent, message pointer and message length. Without a progress callback in the
// call's state the answer is kNotFound.
void jobProgress(wasm::HostCall& hc, const uint64_t* a, uint64_t* r) {
  HostState* st = host::stateOf(hc);
  if (int32_t g = host::guard(st)) return host::answer(r, g);
  if (!st->jobProgress) return host::answer(r, kNotFound);
  const uint32_t len = host::u32(a, 2);
  // Tested before guest memory is read, so an oversized length costs nothing.
  if (len > kMaxProgressMessage) return host::answer(r, kBadArgument);
  auto msg = host::readGuest(hc, host::u32(a, 1), len);
  if (!msg || !ValidUTF8(*msg)) return host::answer(r, kBadArgument);
  // Read as unsigned and capped, so the callback sees 0 to 100 only; 250 arrives as 100.
  const int percent = static_cast<int>(std::min<uint32_t>(host::u32(a, 0), 100));
  // The callback gets its own copy of the message and may reject it, which the guest sees as
  // kBadArgument.
  host::answer(r, st->jobProgress(percent, std::string(*msg)) ? 0 : kBadArgument);
}

}  // namespace

namespace host {
void DeviceIDGet(wasm::HostCall& hc, const uint64_t* a, uint64_t* r) { deviceInfo(hc, a, r, "device_id_get", deviceID); }
void DeviceLocalIPsGet(wasm::HostCall& hc, const uint64_t* a, uint64_t* r) {
  deviceInfo(hc, a, r, "device_local_ips_get", [](HostState& st) -> std::optional<std::string> {
    auto ips = DeviceLocalIPsJSON();
    if (!ips) {
      logging::L().Errorf("[wasm:{}] device_local_ips_get: {}", st.pluginID, ips.error());
      return std::nullopt;
    }
    return *ips;
  });
}
void DeviceTimezoneGet(wasm::HostCall& hc, const uint64_t* a, uint64_t* r) {
  // Computed anew at each call for the current moment, so the offset follows a change to or from
  // summer time.
  deviceInfo(hc, a, r, "device_timezone_get",
             [](HostState&) -> std::optional<std::string> { return FormatUTCOffset(LocalOffsetSeconds(clock::Now())); });
}
void JobProgress(wasm::HostCall& hc, const uint64_t* a, uint64_t* r) { jobProgress(hc, a, r); }
}  // namespace host

}  // namespace cv::wasmrt
