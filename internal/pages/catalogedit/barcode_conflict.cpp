/*
 * Turns a failed barcode attachment into one sentence for the operator. The error is matched
 * against the specific refusals first and then falls to a general text; a conflict is resolved by
 * reading the owner's label through the repo. fromLabel brings the item and variant lookups to one
 * shape, so both share the same wording and logging.
 */
#include "internal/pages/catalogedit/barcode_conflict.h"

#include "internal/catalog/catalog_repo.h"
#include "internal/catalog/errors.h"
#include "internal/l10n/translate.h"
#include "internal/logging/logger.h"

namespace cv::pages::catalogedit {

namespace {

// Keeps three outcomes apart: a failed read sets err, a missing owner leaves found false, and a
// label sets found even if its text is empty.
struct ownerText {
  std::string text;
  bool found = false;
  std::optional<Error> err;
};

template <class Label>
ownerText fromLabel(const Result<std::optional<Label>>& label) {
  ownerText out;
  if (!label) {
    out.err = label.error();
    return out;
  }
  if (!*label) return out;
  out.found = true;
  out.text = (*label)->Name.empty() ? (*label)->Code : (*label)->Name;
  return out;
}

}  // namespace

std::string FriendlyBarcodeConflict(const Context& ctx, const catalog::CatalogRepo& repo, db::Querier& q,
                                    std::string_view locale, const Error& err) {
  if (Is(err, catalog::ErrNoEnabledSymbology)) {
    logging::L().Infof("[catalog] barcode attach failed: {}", err);
    return l10n::T(locale, "catalog.error.barcode_no_symbology_match").str();
  }
  if (Is(err, catalog::ErrVariantInactive)) {
    logging::L().Infof("[catalog] barcode attach failed: {}", err);
    return l10n::T(locale, "catalog.barcode.variant_inactive").str();
  }
  if (const auto* c = As<catalog::BarcodeConflictError>(err)) {
    // Any target type other than variant is looked up as an item.
    ownerText owner = c->TargetType == "variant" ? fromLabel(repo.GetVariantLabel(ctx, q, c->TargetID))
                                                 : fromLabel(repo.GetItemLabel(ctx, q, c->TargetID));
    // An owner with neither name nor code falls through to the unknown-owner text rather than
    // leave a gap in the sentence.
    if (owner.found && !owner.text.empty()) return l10n::Tf(locale, "catalog.error.barcode_conflict", owner.text);
    logging::L().Infof("[catalog] barcode conflict: {} {} could not be resolved to a name (found={}, err={})",
                       c->TargetType, c->TargetID, owner.found,
                       owner.err ? owner.err->message() : std::string("<nil>"));
    return l10n::T(locale, "catalog.error.barcode_conflict_unknown").str();
  }
  logging::L().Infof("[catalog] barcode attach failed: {}", err);
  return l10n::T(locale, "catalog.error.barcode_attach_failed").str();
}

}  // namespace cv::pages::catalogedit
