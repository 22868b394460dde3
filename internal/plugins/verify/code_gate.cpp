/*
 * Refuses code on the "appstore" channel and, on any channel, releases recorded as revoked. The
 * functions ending in On hold the channel rules and take the channel as an argument; their plain
 * namesakes pass in the build's own. Approval of built-in modules sits behind one atomic pointer
 * that UseBundledCode sets and codeLoadAllowedOn reads.
 */
#include "internal/plugins/verify/code_gate.h"

#include <atomic>

#include "internal/base/text.h"
#include "internal/buildinfo/buildinfo.h"
#include "internal/pluginreg/releases_repo.h"

namespace cv::plugins::verify {

const Error ErrCodePluginsRefused("code plugins cannot be installed on this build");
const Error ErrReleaseRevoked("plugin release revoked by the marketplace");

namespace {

// The plug-in manager's approval of built-in modules (UseBundledCode), installed once by the boot.
std::atomic<std::shared_ptr<const BundledCode>>& bundledCode() {
  // Allocated once and not freed, so no destructor runs at exit while another thread may still
  // read it.
  static auto* b = new std::atomic<std::shared_ptr<const BundledCode>>();
  return *b;
}

// Wraps ErrCodePluginsRefused, so callers can match the error itself and not its text.
Error refused(std::string_view what, std::string_view value) {
  return Errorw(fmt::format("{} ({} {})", ErrCodePluginsRefused.message(), what, Quote(value)), {ErrCodePluginsRefused});
}

}  // namespace

// Only the exact text "none" passes on that channel; an empty runtime is refused.
Status refuseCodeRuntimeOn(std::string_view channel, std::string_view runtime) {
  if (channel == "appstore" && runtime != "none") return Fail(refused("runtime", runtime));
  return Ok();
}

Status refuseCodeCanonicalTypeOn(std::string_view channel, std::string_view type) {
  // Names what is allowed, so an unknown type is refused.
  if (channel == "appstore" && type != "theme" && type != "language" && type != "layout") {
    return Fail(refused("type", type));
  }
  return Ok();
}

bool codeLoadAllowedOn(std::string_view channel, std::string_view id, std::string_view version, std::string_view path,
                       std::span<const uint8_t> bytes) {
  if (channel != "appstore") return true;
  // The local shared_ptr keeps the approval alive if another thread replaces it during the call.
  auto bundled = bundledCode().load();
  return bundled && bundled->Approved(id, version, path, bytes);
}

Status RefuseCodeRuntime(std::string_view runtime) { return refuseCodeRuntimeOn(buildinfo::CurrentChannel(), runtime); }
Status RefuseCodeCanonicalType(std::string_view type) {
  return refuseCodeCanonicalTypeOn(buildinfo::CurrentChannel(), type);
}
bool codeLoadAllowed(std::string_view id, std::string_view version, std::string_view path,
                     std::span<const uint8_t> bytes) {
  return codeLoadAllowedOn(buildinfo::CurrentChannel(), id, version, path, bytes);
}

void UseBundledCode(std::shared_ptr<const BundledCode> bundled) { bundledCode().store(std::move(bundled)); }

Status CheckNotRevoked(const Context& ctx, db::Querier& q, std::string_view id, std::string_view version) {
  auto row = pluginreg::PluginReleasesRepo().RevokedRelease(ctx, q, id, version);
  if (!row) return Fail(Errorw("check revoked release: " + row.error().message(), {row.error()}));
  // Found means a revocation exists, so no row is the good case.
  if (!row->found) return Ok();
  return Fail(Errorw(fmt::format("{} v{}: {} (reason: {})", id, version, ErrReleaseRevoked.message(),
                                 row->release.Reason),
                     {ErrReleaseRevoked}));
}

}  // namespace cv::plugins::verify
