#include "internal/pages/settingscreens/tax_autoinstall.h"

#include "internal/auth/router.h"
#include "internal/base/text.h"
#include "internal/l10n/request_locale.h"
#include "internal/logging/logger.h"
#include "internal/pages/authz.h"
#include "internal/pages/deps.h"
#include "internal/pages/partial_render.h"
#include "internal/settings/store.h"
#include "platform/http/http.h"

namespace cv::pages::settingscreens {

void registerTaxAutoInstallChip(auth::Router& router, const Deps& deps) {
  router.Handle(
      "GET /ui/tax-autoinstall-chip",
      [&deps](http::ResponseWriter& w, http::Request& r) {
        w.header().Set("Cache-Control", "no-store");
        w.header().Set("Content-Type", "text/html; charset=utf-8");
        if (!canPerform(deps, r, "settings")) return w.WriteHeader(200);
        auto view = taxAutoInstallChipView(r.context(), deps, l10n::RequestLocale(r));
        if (!view) return w.WriteHeader(200);
        auto html = renderPartialText(w, r, "ui/partials/tax_autoinstall_chip.html", "tax_autoinstall_chip",
                                      taxChipValue(*view));
        if (!html) {
          logging::L().Errorf("tax auto-install chip: {}", html.error());
          return http::PlainError(w, http::StatusText(500), 500);
        }
        (void)w.Write(*html);
      },
      {.background = true, .board = auth::Board::kFragment});
}

}  // namespace cv::pages::settingscreens
