// view_query: one named core view run for the calling plug-in, when its
// manifest lists the view, it holds the view's permission and, for an AI
// agent, the view's data class may go to the model and to the operator the
// agent acts for.
#include "internal/coreviews/core_views.h"
#include "internal/db/db.h"
#include "internal/logging/logger.h"
#include "internal/plugins/manifest/installed.h"
#include "internal/plugins/permission_check.h"
#include "internal/wasmrt/host_call.h"

namespace cv::wasmrt {

namespace {

constexpr int kMaxViewCalls = 64;
constexpr uint32_t kMaxViewName = 128;
constexpr uint32_t kMaxViewArgs = 4096;
constexpr size_t kMaxViewResult = 262144;

void denyView(HostState& st, std::string_view permission, std::string_view reason) {
  if (auto a = plugins::AuditPermissionDenial(st.ctx, *st.db, st.pluginID, permission, reason); !a) {
    logging::L().Warnf("failed to audit view denial: {}", a.error());
  }
}

bool loadManifestFacts(HostState& st) {
  if (st.viewsLoaded) return st.viewsOK;
  st.viewsLoaded = true;
  auto m = plugins::manifest::InstalledManifest(st.ctx, *st.db, st.pluginID);
  if (!m) {
    logging::L().Warnf("[wasm:{}] manifest unreadable, view_query refused: {}", st.pluginID, m.error());
    return false;
  }
  if (!*m) return false;
  st.viewsUsed = (*m)->ViewsUsed;
  st.aiAgent = std::find((*m)->Permissions.begin(), (*m)->Permissions.end(), "ai.agent") != (*m)->Permissions.end();
  st.viewsOK = true;
  return true;
}

bool viewListed(HostState& st, std::string_view name) {
  return loadManifestFacts(st) && std::find(st.viewsUsed.begin(), st.viewsUsed.end(), name) != st.viewsUsed.end();
}

bool aiDataClassAllowed(HostState& st, const coreviews::CoreView& v) {
  if (!st.aiAgent) return true;
  if (v.DataClass.empty()) {
    denyView(st, "ai.agent", "view " + v.Name + " has no AI data class");
    return false;
  }
  if (v.DataClass == "shop") return true;
  return bool(plugins::CheckPermission(st.ctx, *st.db, st.pluginID, "ai.send." + v.DataClass));
}

// An agent reads only for an operator who is signed in and may see the
// view. No ask in this build carries an operator, so an agent's read is
// refused as one outside an operator's ask.
int32_t agentReadAllowed(HostState& st, const coreviews::CoreView&) {
  if (!st.aiAgent) return 0;
  denyView(st, "ai.agent", "view_query outside an operator's ui ask");
  return kRefused;
}

void viewQuery(wasm::HostCall& hc, const uint64_t* a, uint64_t* r) {
  HostState* st = host::stateOf(hc);
  if (int32_t g = host::guard(st)) return host::answer(r, g);
  if (++st->viewCalls > kMaxViewCalls) return host::answer(r, kOverLimit);
  const uint32_t name_len = host::u32(a, 1), args_len = host::u32(a, 3);
  if (name_len == 0 || name_len > kMaxViewName || args_len > kMaxViewArgs) return host::answer(r, kBadArgument);
  auto name = host::readGuest(hc, host::u32(a, 0), name_len);
  auto args = host::readGuest(hc, host::u32(a, 2), args_len);
  if (!name || !args) return host::answer(r, kBadArgument);
  const coreviews::CoreView* v = coreviews::LookupCoreView(*name);
  if (!v) return host::answer(r, kNotFound);
  if (!viewListed(*st, v->Name)) {
    denyView(*st, v->Permission, "view " + v->Name + " not listed in manifest views_used");
    return host::answer(r, kRefused);
  }
  if (!plugins::CheckPermission(st->ctx, *st->db, st->pluginID, v->Permission)) return host::answer(r, kRefused);
  if (!aiDataClassAllowed(*st, *v)) return host::answer(r, kRefused);
  if (int32_t code = agentReadAllowed(*st, *v)) return host::answer(r, code);
  auto parsed = v->ParseArgs(*args);
  if (!parsed) return host::answer(r, kBadArgument);
  auto rows = coreviews::RunCoreView(st->ctx, *st->db, *v, *parsed, kMaxViewResult);
  if (!rows) {
    if (Is(rows.error(), coreviews::ErrCoreViewOverCap)) return host::answer(r, kOverLimit);
    logging::L().Warnf("[wasm:{}] view {} failed: {}", st->pluginID, v->Name, rows.error());
    return host::answer(r, kHostFailure);
  }
  host::answer(r, WriteGuest(hc.memory(), host::u32(a, 4), host::u32(a, 5), *rows));
}

}  // namespace

namespace host {
void ViewQuery(wasm::HostCall& hc, const uint64_t* a, uint64_t* r) { viewQuery(hc, a, r); }
}  // namespace host

}  // namespace cv::wasmrt
