/*
 * Pairs each backup route family's name with its registering function and passes that table, with
 * the caller's router, deps and family name, to the shared registerFamily.
 */
#include "internal/pages/backups/routes.h"

#include "internal/auth/router.h"
#include "internal/pages/deps.h"
#include "internal/pages/backups/backup_api.h"
#include "internal/pages/backups/offsite_backup_api.h"

namespace cv::pages::backups {

namespace {

// A new family needs a row here to be reachable through registerRoutes; the string is the lookup
// name, so renaming it affects callers.
constexpr FamilyRoutes kFamilies[] = {
    {"registerBackupAPI", registerBackupAPI},
    {"registerOffsiteBackup", registerOffsiteBackup},
    {"registerBackupCopyChip", registerBackupCopyChip},
};

}  // namespace

bool registerRoutes(auth::Router& router, const Deps& deps, std::string_view family) {
  return registerFamily(kFamilies, router, deps, family);
}

}  // namespace cv::pages::backups
