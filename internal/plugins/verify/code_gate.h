#pragma once
// Two refusals every path that installs, enables or runs a plug-in applies:
// the code gate of a build whose channel forbids downloaded code
// ("appstore": only code-free plug-ins and approved built-in modules), and
// releases the marketplace has withdrawn. Safe from any thread.

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/db/querier.h"

namespace cv::plugins::verify {

extern const Error ErrCodePluginsRefused;  // "code plugins cannot be installed on this build"
extern const Error ErrReleaseRevoked;      // "plugin release revoked by the marketplace"

// Whether a module is an approved built-in one. The plug-in manager keeps
// the bundled lock and depends on this package, so it answers through this
// interface (plugins::manager::NewBundledCode), which the boot installs once.
// Safe from any thread.
class BundledCode {
 public:
  virtual ~BundledCode() = default;
  virtual bool Approved(std::string_view id, std::string_view version, std::string_view module_path,
                        std::span<const uint8_t> bytes) const = 0;
};

// On the build's own channel.
Status RefuseCodeRuntime(std::string_view runtime);
Status RefuseCodeCanonicalType(std::string_view canonical_type);
// Installs the approval of built-in modules (null: on the app-store build no module loads).
void UseBundledCode(std::shared_ptr<const BundledCode> bundled);
bool codeLoadAllowed(std::string_view id, std::string_view version, std::string_view path,
                     std::span<const uint8_t> bytes);

// The same on a given channel.
Status refuseCodeRuntimeOn(std::string_view channel, std::string_view runtime);
Status refuseCodeCanonicalTypeOn(std::string_view channel, std::string_view canonical_type);
bool codeLoadAllowedOn(std::string_view channel, std::string_view id, std::string_view version,
                       std::string_view path, std::span<const uint8_t> bytes);

// "<id> v<version>: <ErrReleaseRevoked> (reason: <reason>)"; a failed lookup
// refuses too.
Status CheckNotRevoked(const Context& ctx, db::Querier& q, std::string_view id, std::string_view version);

}  // namespace cv::plugins::verify
