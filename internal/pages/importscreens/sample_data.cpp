/*
 * Turns one press of the sample card's button into a loaded sample shop. The handler refuses
 * callers without the permission and tills that follow a main till, then takes the lock, reads the
 * state, seeds what is missing, recounts, writes an audit row and answers with an HTML fragment.
 * The state comes from the flagged rows in the database and not from a stored marker, which is how
 * a load that stopped half-way is noticed and finished by the next press. Failures are logged in
 * detail, while the page only gets a general message with a new button.
 */
#include "internal/pages/importscreens/sample_data.h"

#include <mutex>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "catimport/takeaway/takeaway_overrides.h"
#include "internal/auth/router.h"
#include "internal/base/html_escape.h"
#include "internal/db/db.h"
#include "internal/demo/demo_seed.h"
#include "internal/l10n/request_locale.h"
#include "internal/l10n/translate.h"
#include "internal/logging/logger.h"
#include "internal/pages/audit_row.h"
#include "internal/pages/authz.h"
#include "internal/pages/deps.h"
#include "internal/pages/errors.h"
#include "internal/pages/page_response.h"
#include "internal/render/render.h"
#include "platform/http/http.h"

namespace cv::pages::importscreens {

namespace {

// Held from the state check to the answer: a second press waits and then
// finds the sample shop loaded.
std::mutex& sampleDataMu() {
  // Constructed on the first call, which C++ guarantees to happen once even when several threads
  // arrive together.
  static std::mutex mu;
  return mu;
}

// The result is already escaped and goes straight into markup; escaping it again would show
// entities as text.
std::string tr(std::string_view locale, std::string_view key) { return EscapeHTML(l10n::T(locale, key).str()); }

void loadPressed(http::ResponseWriter& w, http::Request& r, const Deps& deps) {
  if (!canPerform(deps, r, "import_export")) {
    return LocalizedError(w, r, 403, "common.error.manager_or_admin_required");
  }
  const Context& ctx = r.context();
  const std::string locale = l10n::RequestLocale(r);
  w.header().Set("Content-Type", "text/html; charset=utf-8");
  // Decided before the lock is taken, so a refusal never waits for a running load.
  if (!deps.SyncPrimaryURL(ctx).empty()) {
    w.WriteHeader(409);
    return render::RenderNotice(w, locale, "error", "import.error.replica_use_primary");
  }
  std::lock_guard lock(sampleDataMu());
  auto state = sampleDataState(ctx, *deps.Db);
  if (!state) {
    logging::L().Errorf("import sample data: count sample data: {}", state.error());
    w.WriteHeader(500);
    return writeSampleDataError(w, locale);
  }
  // Only a complete load stops here. A partial one, with items but Loaded false, goes on to the
  // seeding below.
  if (state->Loaded) {
    w.WriteHeader(200);
    return writeSampleDataResult(w, locale, "data-sample-already",
                                 l10n::T(locale, "import.sample.already_loaded").str());
  }
  // On failure one half may already be stored; no audit row is written for it.
  if (auto st = loadSampleData(ctx, *deps.Db); !st) {
    logging::L().Errorf("import sample data: {}", st.error());
    w.WriteHeader(500);
    return writeSampleDataError(w, locale);
  }
  int64_t items = 0;
  // Counts all flagged items, not the ones this press added: with 30 present and 20 added, the
  // message and the audit row say 50. A failed recount does not turn a finished load into an
  // error.
  if (auto after = sampleDataState(ctx, *deps.Db)) items = after->Items;
  if (auto st = writeAudit(ctx, *deps.Db, getSessionUserID(r), "", "demo_data", "-", "sample_data_loaded",
                           {{"items", items}});
      !st) {
    // The data is stored by now, so a failed audit write is logged and the press still answers
    // 200.
    logging::L().Errorf("import sample data: audit: {}", st.error());
  }
  w.WriteHeader(200);
  writeSampleDataResult(w, locale, "data-sample-loaded", l10n::Tf(locale, "import.sample.success", items));
}

}  // namespace

Result<SampleState> sampleDataState(const Context& ctx, db::Querier& q) {
  auto items = demo::sampleCount(ctx, q, demo::SampleTable::Items);
  if (!items) return Fail(items.error());
  // Without items the answer is "absent" whatever customers exist, so a press after a failed
  // catalogue seeds again. With 50 items, 0 customers and promotions give {50, false} and 6 give
  // {50, true}.
  if (*items == 0) return SampleState{};
  auto rest = demo::sampleCustomerPromoCount(ctx, q);
  if (!rest) return Fail(rest.error());
  return SampleState{.Items = *items, .Loaded = *rest > 0};
}

Status loadSampleData(const Context& ctx, db::DB& db) {
  demo::DemoSeedRepo repo;
  Status catalogue = repo.SeedDemoCatalogue(ctx, db);
  // The sample café's tax code has a takeaway rate: an active German tax
  // plug-in takes it into its overrides as it does an imported one.
  if (catalogue) takeaway::reconcileTaxDeTakeawayOverridesIfActive(ctx, db);
  // The customers and promotions stand on their own: they land even when the
  // catalogue did not, and the retry then only adds the missing catalogue.
  Status rest = repo.SeedDemoCustomersPromos(ctx, db);
  // When both halves fail, the catalogue's error is the one returned.
  if (!catalogue) return Fail(Wrap(catalogue.error(), "seed sample catalogue"));
  if (!rest) return Fail(Wrap(rest.error(), "seed sample customers/promos"));
  return Ok();
}

// The marker is written as an attribute name without escaping, so it must be a fixed word from the
// code. The message is plain text and is escaped here; callers must not do it first.
void writeSampleDataResult(http::ResponseWriter& w, std::string_view locale, std::string_view marker,
                           std::string_view message) {
  w
      .Write(fmt::format(
          R"(<div class="notice-block-success" role="status" {}="1"><p>{}</p>)"
          R"(<div class="import-sample-actions"><a class="btn btn-primary" href="/items" data-testid="sample-go-catalog">{}</a>)"
          R"(<a class="btn" href="/" data-testid="sample-start-selling">{}</a></div></div>)",
          marker, EscapeHTML(message), tr(locale, "import.sample.go_catalog"),
          tr(locale, "import.sample.start_selling")))
      .Ignore("the client hung up; there is no one left to answer");
}

// The new button posts to the same route and is disabled while its request runs.
void writeSampleDataError(http::ResponseWriter& w, std::string_view locale) {
  w
      .Write(fmt::format(
          R"(<div class="notice-block-warn" role="alert"><p>{}</p></div>)"
          R"(<button type="button" class="btn btn-primary" hx-post="/api/import/sample-data" hx-target="#sample-data-msg")"
          R"( hx-swap="innerHTML" hx-disabled-elt="this" data-testid="sample-data-load">{}</button>)",
          tr(locale, "import.sample.error"), tr(locale, "import.sample.load_btn")))
      .Ignore("the client hung up; there is no one left to answer");
}

// The handler keeps a reference to deps, which must outlive the router. The route itself only asks
// for a signed-in user; the permission is checked inside the handler.
void registerSampleData(auth::Router& router, const Deps& deps) {
  router.Handle(
      "POST /api/import/sample-data",
      [&deps](http::ResponseWriter& w, http::Request& r) { loadPressed(w, r, deps); }, auth::kSignedInRoute);
}

}  // namespace cv::pages::importscreens
