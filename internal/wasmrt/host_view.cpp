// view_query: one named core view run for the calling plug-in, when its
// manifest lists the view, it holds the view's permission and, for an AI
// agent, the view's data class may go to the model and to the operator the
// agent acts for.
#include <algorithm>
#include <cstring>
#include <map>
#include <mutex>

#include "internal/agentaction/agentaction.h"
#include "internal/coreviews/core_views.h"
#include "internal/db/db.h"
#include "internal/identity/auth_repo.h"
#include "internal/itemimages/itemimages.h"
#include "internal/logging/logger.h"
#include "internal/plugins/manifest/installed.h"
#include "internal/plugins/permission_check.h"
#include "internal/wasmrt/host_call.h"

namespace cv::wasmrt {

// The item pictures of one call: each read into memory at open.
struct ItemImageHandles {
  std::mutex mu;
  // Counts attempts, not successes: itemImageOpen raises it before any other check on the request,
  // and nothing lowers it when a picture is read to its end.
  int opens = 0;
  // Numbers go up from 0 and are not given out again, so a handle kept after its picture is gone
  // finds nothing instead of a later picture.
  int32_t next = 0;
  std::map<int32_t, std::pair<std::string, size_t>> open;  // the bytes and how far they are read
};

namespace {

constexpr int kMaxViewCalls = 64;
constexpr uint32_t kMaxViewName = 128;
constexpr uint32_t kMaxViewArgs = 4096;
constexpr size_t kMaxViewResult = 262144;
constexpr int kMaxItemImageOpens = 64;
constexpr size_t kMaxItemImagesOpen = 4;
constexpr size_t kMaxItemImageRead = 262144;

void denyView(HostState& st, std::string_view permission, std::string_view reason) {
  if (auto a = plugins::AuditPermissionDenial(st.ctx, *st.db, st.pluginID, permission, reason); !a) {
    logging::L().Warnf("failed to audit view denial: {}", a.error());
  }
}

// Reads the manifest at most once per HostState. viewsLoaded is set before the read, so a failed
// read is remembered too and later calls are refused without another try. A manifest changed
// afterwards is not seen by the same HostState.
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
  // Being an agent follows from what the manifest asks for, not from what has been granted: a
  // plug-in that lists "ai.agent" is held to the agent rules even with no such grant.
  st.aiAgent = std::find((*m)->Permissions.begin(), (*m)->Permissions.end(), "ai.agent") != (*m)->Permissions.end();
  st.viewsOK = true;
  return true;
}

bool viewListed(HostState& st, std::string_view name) {
  return loadManifestFacts(st) && std::find(st.viewsUsed.begin(), st.viewsUsed.end(), name) != st.viewsUsed.end();
}

// Reads st.aiAgent, so loadManifestFacts must have run first: viewQuery gets that through
// viewListed, itemImageOpen calls it itself. For an agent, class "shop" needs no grant, while
// "catalog" needs "ai.send.catalog".
bool aiDataClassAllowed(HostState& st, std::string_view view, std::string_view data_class) {
  if (!st.aiAgent) return true;
  if (data_class.empty()) {
    denyView(st, "ai.agent", fmt::format("view {} has no AI data class", view));
    return false;
  }
  if (data_class == "shop") return true;
  return bool(plugins::CheckPermission(st.ctx, *st.db, st.pluginID, fmt::format("ai.send.{}", data_class)));
}

// An agent reads only for an operator who is signed in and may see the
// view, within the operator's tool-call budget of one request.
int32_t agentReadAllowed(HostState& st, const coreviews::CoreView& v) {
  // 0 means go on; anything else is the code viewQuery hands to the guest.
  if (!st.aiAgent) return 0;
  std::string why;
  const agentaction::BoundOperator* op = host::askingOperator(st, why);
  if (!op) {
    denyView(st, "ai.agent", "view_query " + why);
    return kRefused;
  }
  // Taken before the role is looked at, so a read refused for the operator's role still uses up
  // one tool call.
  if (!agentaction::ToolCalls().Take(op->Op)) {
    denyView(st, "ai.agent", "view_query: tool-call ceiling of one request reached");
    return kOverLimit;
  }
  auto need = coreviews::AIReadRolePermission(v.DataClass);
  if (!need) {
    denyView(st, "ai.agent", fmt::format("view {}: no operator role rule for data class {}", v.Name, v.DataClass));
    return kRefused;
  }
  // An empty permission means any role may read this class; a missing rule, handled above, refuses
  // instead.
  if (need->empty()) return 0;
  auto held = identity::AuthRepo(*st.db).HasPermission(st.ctx, *st.db, op->Op.Role, *need);
  if (!held) {
    logging::L().Warnf("[wasm:{}] view_query role check: {}", st.pluginID, held.error());
    return kHostFailure;
  }
  if (*held) return 0;
  denyView(st, *need, fmt::format("view {}: operator role {} lacks {}", v.Name, op->Op.Role, *need));
  return kRefused;
}

// Arguments come as address and length pairs: a[0], a[1] the name, a[2], a[3] the arguments, a[4],
// a[5] the buffer for the rows. The view runs only after every check has passed, and each early
// return still puts a code in r.
void viewQuery(wasm::HostCall& hc, const uint64_t* a, uint64_t* r) {
  HostState* st = host::stateOf(hc);
  if (int32_t g = host::guard(st)) return host::answer(r, g);
  // Counted before the arguments are looked at, so calls with a bad name use up the allowance too:
  // after 64 of them a correct 65th gets kOverLimit.
  if (++st->viewCalls > kMaxViewCalls) return host::answer(r, kOverLimit);
  const uint32_t name_len = host::u32(a, 1), args_len = host::u32(a, 3);
  // Lengths are checked before readGuest, which bounds what one call can make the host read. Empty
  // arguments are allowed, an empty name is not.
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
  // No denyView here, unlike the manifest check above: the test expects exactly one audit row for
  // a missing grant, and a second record would break that.
  if (!plugins::CheckPermission(st->ctx, *st->db, st->pluginID, v->Permission)) return host::answer(r, kRefused);
  if (!aiDataClassAllowed(*st, v->Name, v->DataClass)) return host::answer(r, kRefused);
  if (int32_t code = agentReadAllowed(*st, *v)) return host::answer(r, code);
  // Parsed after the access checks, so a plug-in without access gets kRefused whatever its
  // arguments look like.
  auto parsed = v->ParseArgs(*args);
  if (!parsed) return host::answer(r, kBadArgument);
  static const coreviews::CoreViewSources kNone;
  auto rows = coreviews::RunCoreView(st->ctx, *st->db, st->views ? *st->views : kNone, *v, *parsed, kMaxViewResult);
  if (!rows) {
    if (Is(rows.error(), coreviews::ErrCoreViewOverCap)) return host::answer(r, kOverLimit);
    logging::L().Warnf("[wasm:{}] view {} failed: {}", st->pluginID, v->Name, rows.error());
    return host::answer(r, kHostFailure);
  }
  host::answer(r, WriteGuest(hc.memory(), host::u32(a, 4), host::u32(a, 5), *rows));
}

void itemImageOpen(wasm::HostCall& hc, const uint64_t* a, uint64_t* r) {
  HostState* st = host::stateOf(hc);
  if (int32_t g = host::guard(st)) return host::answer(r, g);
  if (!st->itemImages) st->itemImages = std::make_shared<ItemImageHandles>();
  ItemImageHandles& t = *st->itemImages;
  {
    std::lock_guard lk(t.mu);
    if (++t.opens > kMaxItemImageOpens) return host::answer(r, kOverLimit);
  }
  // The order matters: loadManifestFacts fills in aiAgent before aiDataClassAllowed reads it, and
  // || stops at the first refusal.
  if (!plugins::CheckPermission(st->ctx, *st->db, st->pluginID, "view:inventory") || !loadManifestFacts(*st) ||
      !aiDataClassAllowed(*st, "item_image_open", "catalog")) {
    return host::answer(r, kRefused);
  }
  const uint32_t id_len = host::u32(a, 1), kind_len = host::u32(a, 3);
  if (id_len == 0 || id_len > 128 || kind_len > 16) return host::answer(r, kBadArgument);
  auto id = host::readGuest(hc, host::u32(a, 0), id_len);
  auto kind = host::readGuest(hc, host::u32(a, 2), kind_len);
  if (!id || !kind) return host::answer(r, kBadArgument);
  if (!itemimages::ValidID(*id) || (*kind != "thumb" && *kind != "ai_ref" && *kind != "ref")) {
    return host::answer(r, kBadArgument);
  }
  {
    std::lock_guard lk(t.mu);
    // Spares reading a picture when the table is already full. The lock is let go while the
    // picture is read, so the same test is made again before the insert.
    if (t.open.size() >= kMaxItemImagesOpen) return host::answer(r, kNoFreeHandle);
  }
  auto pic = itemimages::Ref(*id, *kind);
  if (!pic) {
    if (Is(pic.error(), itemimages::ErrInvalidRef)) return host::answer(r, kBadArgument);
    if (Is(pic.error(), itemimages::ErrNoSuchImage)) return host::answer(r, kNotFound);
    logging::L().Warnf("[wasm:{}] item image: {}", st->pluginID, pic.error());
    return host::answer(r, kHostFailure);
  }
  std::lock_guard lk(t.mu);
  if (t.open.size() >= kMaxItemImagesOpen) return host::answer(r, kNoFreeHandle);
  int32_t n = t.next++;
  t.open[n] = {std::move(*pic), 0};
  host::answer(r, n);
}

void itemImageRead(wasm::HostCall& hc, const uint64_t* a, uint64_t* r) {
  HostState* st = host::stateOf(hc);
  if (int32_t g = host::guard(st)) return host::answer(r, g);
  if (!st->itemImages) return host::answer(r, kNotFound);
  ItemImageHandles& t = *st->itemImages;
  // Held to the end, because data and off below refer into the map entry.
  std::lock_guard lk(t.mu);
  auto it = t.open.find(host::s32(a, 0));
  if (it == t.open.end()) return host::answer(r, kNotFound);
  const uint32_t cap = host::u32(a, 2);
  // Refused because an answer of 0 means the end of the picture. It comes before the end test, so
  // such a read never frees the handle.
  if (cap == 0) return host::answer(r, kBadArgument);
  auto& [data, off] = it->second;
  // The read that takes the last byte leaves the handle open; the next one answers 0 and frees it.
  // A guest that stops early keeps one of the four places.
  if (off >= data.size()) {
    t.open.erase(it);
    return host::answer(r, 0);
  }
  // A picture of 300,000 bytes read with a buffer as large gives 262,144 bytes, then 37,856, then
  // 0.
  size_t n = std::min<size_t>({data.size() - off, cap, kMaxItemImageRead});
  uint8_t* p = hc.memory().Span(host::u32(a, 1), static_cast<uint32_t>(n));
  // off moves only after the copy, so a bad address loses no bytes and the guest can read again.
  if (!p) return host::answer(r, kBadArgument);
  std::memcpy(p, data.data() + off, n);
  off += n;
  host::answer(r, static_cast<int32_t>(n));
}

}  // namespace

namespace host {
void ViewQuery(wasm::HostCall& hc, const uint64_t* a, uint64_t* r) { viewQuery(hc, a, r); }
void ItemImageOpen(wasm::HostCall& hc, const uint64_t* a, uint64_t* r) { itemImageOpen(hc, a, r); }
void ItemImageRead(wasm::HostCall& hc, const uint64_t* a, uint64_t* r) { itemImageRead(hc, a, r); }
}  // namespace host

}  // namespace cv::wasmrt
