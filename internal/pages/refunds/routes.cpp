#include "internal/pages/refunds/routes.h"

#include "internal/auth/router.h"
#include "internal/pages/deps.h"
#include "internal/pages/refunds/invoices.h"
#include "internal/pages/refunds/journal.h"
#include "internal/pages/refunds/refund.h"

namespace cv::pages::refunds {

namespace {

constexpr FamilyRoutes kFamilies[] = {
    {"registerInvoices", registerInvoices},
    {"registerJournal", registerJournal},
    {"registerRefund", registerRefund},
};

}  // namespace

bool registerRoutes(auth::Router& router, const Deps& deps, std::string_view family) {
  return registerFamily(kFamilies, router, deps, family);
}

}  // namespace cv::pages::refunds
