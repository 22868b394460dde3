#pragma once
// Whether a plug-in may use one of its permissions right now, read from the
// registry on every call (grants change at any time). A refusal is audited
// as a "permission_denied" row so that a manager can see what a plug-in
// tried; a store failure is only returned.

#include <string_view>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/db/querier.h"

namespace cv::plugins {

// Ok when the plug-in declared the permission and it is granted; otherwise
// "permission denied: <perm> not declared|not granted for plugin <id>" after
// the denial row. A failed denial write is logged and changes nothing.
Status CheckPermission(const Context& ctx, db::Querier& q, std::string_view plugin, std::string_view permission);

// The same for checks that run on every drawing of a screen: a refusal is
// audited, and answered as the first, only once until the permission is
// granted again; later refusals answer neither. A grant forgets the earlier
// refusal. The memory is process-wide and safe from any thread.
struct OnceCheck {
  bool granted = false;
  bool first_refusal = false;
};
Result<OnceCheck> CheckPermissionAuditOnce(const Context& ctx, db::Querier& q, std::string_view plugin,
                                           std::string_view permission);
// The same test as a flag: true when declared and granted; a refusal is
// audited the same way and answers false; only a failed lookup is an error.
Result<bool> CheckPermissionGranted(const Context& ctx, db::Querier& q, std::string_view plugin,
                                    std::string_view permission);

// Sets a declared permission's flag (the store refuses an undeclared one and
// nothing is audited), forgets the plug-in's remembered refusals and audits
// "permission_granted"/"permission_revoked" {"permission"} with actor as the
// person who acted ("" for none). A failed audit row is logged only.
Status GrantPermission(const Context& ctx, db::Querier& q, std::string_view plugin, std::string_view permission,
                       std::string_view actor = {});
Status RevokePermission(const Context& ctx, db::Querier& q, std::string_view plugin, std::string_view permission,
                        std::string_view actor = {});
// Every remembered refusal of the plug-in, so its next refusals are audited.
void ForgetDenials(std::string_view plugin);

// One "permission_denied" row with {"permission", "reason"}.
Status AuditPermissionDenial(const Context& ctx, db::Querier& q, std::string_view plugin,
                             std::string_view permission, std::string_view reason);

}  // namespace cv::plugins
