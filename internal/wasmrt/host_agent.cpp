// The operator an AI agent acts for, and action_propose: a change the agent
// proposes for that operator to confirm on the till's own card.
#include <algorithm>

#include <nlohmann/json.hpp>

#include "internal/agentaction/agentaction.h"
#include "internal/db/db.h"
#include "internal/identity/auth_repo.h"
#include "internal/logging/logger.h"
#include "internal/plugins/manifest/installed.h"
#include "internal/plugins/permission_check.h"
#include "internal/wasmrt/host_call.h"

namespace cv::wasmrt {

// Decides whether an event may act for the operator found in the context. A relayed event (nonzero
// Hop) gets null. A long job needs an operator with a Live check and may handle events of other
// types; outside a long job only the two ask events qualify. The result is a shared read-only
// value that HostState can hold for the call.
std::shared_ptr<const agentaction::BoundOperator> AskOperatorFor(const Context& ctx, bool long_job,
                                                                const eventbus::Event& e) {
  if (e.Hop != 0) return nullptr;
  auto op = agentaction::AskOperatorFrom(ctx);
  if (!op) return nullptr;
  if (long_job) {
    if (!op->Live) return nullptr;
  } else {
    if (e.Type != "ui.view.ask" && e.Type != "ui.action.ask") return nullptr;
    // Clearing Live makes askingOperator skip its session test, so that test applies to long jobs
    // alone.
    op->Live = nullptr;
  }
  return std::make_shared<const agentaction::BoundOperator>(std::move(*op));
}

namespace host {

// Live is asked anew on each call, so a sign-out in the middle of a job stops the next request.
// The pointer is borrowed from st.op and must not outlive it; reason is written only when null is
// returned.
const agentaction::BoundOperator* askingOperator(HostState& st, std::string& reason) {
  if (!st.op) {
    reason = "outside an operator's ui ask";
    return nullptr;
  }
  if (st.op->Live && !st.op->Live(st.ctx)) {
    reason = "the operator's session has ended";
    return nullptr;
  }
  return st.op.get();
}

}  // namespace host

namespace {

constexpr uint32_t kMaxToolName = 128;

// The guest is refused even when the audit record cannot be written; that failure is only logged.
int32_t deny(HostState& st, std::string_view permission, std::string_view reason) {
  if (auto a = plugins::AuditPermissionDenial(st.ctx, *st.db, st.pluginID, permission, reason); !a) {
    logging::L().Warnf("failed to audit action_propose denial: {}", a.error());
  }
  return kRefused;
}

// A manifest that is absent or cannot be read counts as not declaring the permission, so an error
// here ends in a refusal.
bool declaresAgent(HostState& st) {
  auto m = plugins::manifest::InstalledManifest(st.ctx, *st.db, st.pluginID);
  if (!m || !*m) return false;
  const auto& perms = (*m)->Permissions;
  return std::find(perms.begin(), perms.end(), "ai.agent") != perms.end();
}

// The proposal's answer, or a negative code.
std::pair<std::string, int32_t> actionPropose(HostState& st, std::string_view tool, std::string_view args) {
  std::string why;
  const agentaction::BoundOperator* op = host::askingOperator(st, why);
  if (!op) return {"", deny(st, "ai.agent", "action_propose " + why)};
  if (st.operatorReadOnly || op->ReadOnly) {
    return {"", deny(st, "ai.agent", "action_propose from a read-only operator (camera identify job)")};
  }
  if (!declaresAgent(st)) return {"", deny(st, "ai.agent", "action_propose needs ai.agent declared")};
  const agentaction::Action* a = agentaction::Lookup(tool);
  if (!a) return {"", deny(st, "ai.agent", "action_propose: no such action")};
  if (!plugins::CheckPermission(st.ctx, *st.db, st.pluginID, "ai.tools.write:" + a->Area)) return {"", kRefused};
  // An error from the role lookup is a host failure, while a clean "no" is a refusal audited under
  // the role's permission instead of the plug-in's.
  auto held = identity::AuthRepo(*st.db).HasPermission(st.ctx, *st.db, op->Op.Role, a->RolePermission);
  if (!held) {
    logging::L().Warnf("[wasm:{}] action_propose role check: {}", st.pluginID, held.error());
    return {"", kHostFailure};
  }
  if (!*held) {
    return {"", deny(st, a->RolePermission, "operator role " + op->Op.Role + " lacks " + a->RolePermission)};
  }
  if (std::string refusal = agentaction::ProposeRefusal(st.ctx, *a); !refusal.empty()) {
    return {"", deny(st, "ai.tools.write:" + a->Area, "action_propose: " + refusal)};
  }
  auto prepared = agentaction::Prepare(*a, st.ctx, *st.db, args);
  if (!prepared) {
    if (Is(prepared.error(), agentaction::ErrInvalidArguments)) {
      logging::L().Debugf("[wasm:{}] action_propose {} refused: {}", st.pluginID, a->Name, prepared.error());
      return {"", kBadArgument};
    }
    logging::L().Warnf("[wasm:{}] action_propose {} plan: {}", st.pluginID, a->Name, prepared.error());
    return {"", kHostFailure};
  }
  // Without dbOwner the raw pointer is wrapped with a deleter that does nothing. That keeps
  // nothing alive, so the database must then outlast every holder of this pointer.
  std::shared_ptr<db::DB> owner = st.dbOwner ? st.dbOwner : std::shared_ptr<db::DB>(st.db, [](db::DB*) {});
  auto p = agentaction::NewProposal(st.pluginID, op->Op, *a, std::move(*prepared));
  auto id = agentaction::Proposals().Put(st.ctx, owner, p);
  if (!id) {
    if (Is(id.error(), agentaction::ErrCeilingReached)) {
      deny(st, "ai.agent", "action_propose ceiling reached");
      return {"", kOverLimit};
    }
    return {"", kHostFailure};
  }
  // Put hands out the id, so it has to be copied into p before Audit records the proposal.
  p.ID = *id;
  if (auto au = agentaction::Audit(st.ctx, *st.db, "proposed", p, "pending"); !au) {
    logging::L().Warnf("[wasm:{}] audit agent.action.proposed: {}", st.pluginID, au.error());
  }
  return {nlohmann::json{{"proposal", *id}}.dump(), 0};
}

void actionProposeFn(wasm::HostCall& hc, const uint64_t* a, uint64_t* r) {
  HostState* st = host::stateOf(hc);
  if (int32_t g = host::guard(st)) return host::answer(r, g);
  const uint32_t name_len = host::u32(a, 1), args_len = host::u32(a, 3);
  // Lengths are checked before guest memory is read. They are unsigned, so a negative length from
  // the guest arrives as a huge one and fails here. Empty arguments pass this test.
  if (name_len == 0 || name_len > kMaxToolName || args_len > agentaction::kMaxArgBytes) {
    return host::answer(r, kBadArgument);
  }
  auto name = host::readGuest(hc, host::u32(a, 0), name_len);
  auto args = host::readGuest(hc, host::u32(a, 2), args_len);
  if (!name || !args) return host::answer(r, kBadArgument);
  const uint32_t out = host::u32(a, 4), cap = host::u32(a, 5);
  // The zero byte keeps name and arguments apart: "ab" with "c" and "a" with "bc" give different
  // keys.
  std::string key = std::string(*name) + std::string(1, '\0') + std::string(*args);
  // The retry of a call whose answer did not fit gets that answer, not a
  // second proposal.
  if (!st->proposeKey.empty() && st->proposeKey == key) {
    int32_t n = WriteGuest(hc.memory(), out, cap, st->proposeOut);
    // The kept answer is dropped only once the buffer could hold all of it, so a retry that is
    // still too small can be repeated. After that, the same call makes a new proposal.
    if (cap >= st->proposeOut.size()) st->proposeKey.clear(), st->proposeOut.clear();
    return host::answer(r, n);
  }
  auto [answer, code] = actionPropose(*st, *name, *args);
  if (code != 0) return host::answer(r, code);
  if (answer.size() > cap) st->proposeKey = std::move(key), st->proposeOut = answer;
  host::answer(r, WriteGuest(hc.memory(), out, cap, answer));
}

}  // namespace

namespace host {
void ActionPropose(wasm::HostCall& hc, const uint64_t* a, uint64_t* r) { actionProposeFn(hc, a, r); }
}  // namespace host

}  // namespace cv::wasmrt
