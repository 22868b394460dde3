/*
 * Builds the HTML fragment that answers a catalogue import, as one string, for both the preview
 * and the finished commit. Whether in.Summary is set decides the shape: with it come the commit's
 * totals, without it the detected format, the warnings and a closing Import button. The row table
 * stands in both. The inputs name "import-form" as their form, which lies outside this fragment,
 * so corrections made in the table are submitted with it. Text from the file and the translator is
 * escaped before it is appended.
 */
#include "internal/pages/importscreens/import_fragment.h"

#include <algorithm>

#include <fmt/format.h>

#include "catimport/catalogrules/catalogrules.h"
#include "catimport/importpreview/preview_texts.h"
#include "internal/base/html_escape.h"
#include "internal/l10n/currency.h"

namespace cv::pages::importscreens {

namespace {

using catalogrules::Abridged;

// This is markup and is appended unescaped. Screen readers skip the icon, since the text beside it
// carries the message.
constexpr std::string_view kWarnIcon = R"(<span class="row-warn-icon" aria-hidden="true">⚠</span>)";

// Needs in.Summary to be set; rows is the number of all rows, whether or not they were created.
void writeSummary(std::string& out, const FragmentInput& in, int64_t rows) {
  const importpreview::Translator& t = *in.T;
  const importcommit::CommitSummary& s = *in.Summary;
  out += fmt::format(R"(<div class="{}" data-import-committed="1">)",
                     s.Failed == 0 ? "notice-block-success" : "notice-block-warn");
  out += "<p><strong>" + EscapeHTML(t.Tf("import.commit_success", {s.Created})) + "</strong></p>";
  // Skipped here means every row that created nothing, failed ones included: 10 rows with 7
  // created show 3.
  out += "<p>" + EscapeHTML(fmt::format("{}: {} — {}: {} — {}: {}", t.T("import.created"), s.Created,
                                        t.T("import.warned"), s.Warned, t.T("import.skipped"), rows - s.Created));
  // At most one of the two tax notes appears, and overrides that were not saved take precedence
  // over a disabled plug-in.
  if (s.OverridesNotSaved) {
    out += " — " + std::string(kWarnIcon) + EscapeHTML(t.T("import.status.tax_overrides_not_saved"));
  } else if (s.PluginDisabled) {
    out += " — " + std::string(kWarnIcon) + EscapeHTML(t.T("import.status.tax_overrides_plugin_disabled"));
  }
  out += "</p>";
  if (!s.SeededRemovedName.empty()) {
    out += R"(<p data-seeded-voucher-removed="1">)" +
           EscapeHTML(t.Tf("import.status.seeded_gift_voucher_removed", {s.SeededRemovedName})) + "</p>";
  }
  const std::string label = EscapeHTML(t.T("import.view_catalog"));
  if (in.InItemsShell) {
    out += R"(<button type="button" class="btn primary" data-action="ajax-get:/catalog,#items-panel close-closest">)" +
           label + "</button>";
  } else {
    out += R"(<a class="btn primary" href="/catalog">)" + label + "</a>";
  }
  out += "</div>";
}

// A skipped row gets inputs only if some field can be fixed, and a row that is not skipped only if
// its SKU was generated; other rows get none. Every input name ends in the row's Idx, which ties a
// submitted value to its row.
void writeControls(std::string& out, const FragmentInput& in, const importcommit::RowView& row) {
  const importpreview::Translator& t = *in.T;
  if (row.Skipped && !row.FixFields.empty()) {
    // Lists the ids of the inputs created below, separated by spaces. For Idx 4 with name and
    // price to fix it is "row-fix-name-4 row-fix-price-4", so the ids here and there must change
    // together.
    std::string targets;
    for (const auto& f : row.FixFields) {
      if (!targets.empty()) targets += ' ';
      targets += fmt::format("row-fix-{}-{}", f, row.Idx);
    }
    out += fmt::format(
        R"(<label class="import-fix-include" style="display:block;margin-block-start:.3rem"><input type="checkbox" name="row_include_{0}" value="1" form="import-form" data-fix-target="{1}"> {2}</label>)",
        row.Idx, EscapeHTML(targets), EscapeHTML(t.T("import.problem_grid.include_label")));
    for (const auto& f : row.FixFields) {
      if (f == "name") {
        const std::string label = EscapeHTML(t.T("import.problem_grid.corrected_name"));
        out += fmt::format(
            R"(<input type="text" id="row-fix-name-{0}" name="row_name_{0}" form="import-form" placeholder="{1}" aria-label="{1}" style="display:block;margin-block-start:.3rem;max-width:14rem">)",
            row.Idx, label);
      } else {
        // Every field other than "name" lands here and gets the price input, so a new kind of fix
        // needs its own branch.
        const std::string label = EscapeHTML(t.T("import.problem_grid.corrected_price"));
        out += fmt::format(
            R"(<input type="text" id="row-fix-price-{0}" name="row_price_{0}" form="import-form" inputmode="decimal" placeholder="{1}" aria-label="{1}" style="display:block;margin-block-start:.3rem;max-width:12rem;width:100%">)",
            row.Idx, label);
      }
    }
  } else if (!row.Skipped && !row.GeneratedSKU.empty()) {
    // The generated SKU is prefilled, so leaving the input alone submits it as it is and the user
    // may still type another.
    const std::string label = EscapeHTML(t.T("import.preview.sku_generated"));
    out += fmt::format(
        R"(<label for="row-sku-{0}" style="display:block;margin-block-start:.3rem">{1}</label><input type="text" id="row-sku-{0}" name="row_sku_{0}" form="import-form" value="{2}" aria-label="{1}" autocomplete="off" spellcheck="false" style="display:block;max-width:12rem">)",
        row.Idx, label, EscapeHTML(row.GeneratedSKU));
  }
}

void writeRow(std::string& out, const FragmentInput& in, const importcommit::RowView& row) {
  const importpreview::Translator& t = *in.T;
  const importparse::ImportItem& it = *row.Item;
  const bool muted = row.Skipped || row.Failed;
  // A warning outranks muting: a row that is both warned and failed gets "row-warn".
  std::string cls = row.Warned ? "row-warn" : (muted ? "muted" : "");
  out += cls.empty() ? "<tr>" : "<tr class=\"" + cls + "\">";
  out += "<td>" + EscapeHTML(Abridged(it.Name));
  if (in.Preview && it.ItemType == "gift_voucher") {
    out += R"( <span class="tag import-item-type">)" + EscapeHTML(t.T("catalog.item_type.gift_voucher")) + "</span>";
  }
  out += "</td>";
  // A price that could not be read, or not without rounding it, is shown as
  // the file wrote it, never as the zero it was left at. What a cell shows
  // is abridged: one may hold megabytes, and a refused one is shown as it came.
  const auto fix = importcommit::FixFieldsFor(it.Issue.view());
  const bool bad_price = std::find(fix.begin(), fix.end(), "price") != fix.end();
  out += "<td>" + EscapeHTML(bad_price ? Abridged(it.IssueDetail) : l10n::FormatMoney(it.PriceMinor, in.Locale)) +
         "</td>";
  out += "<td>" + EscapeHTML(Abridged(it.Barcode)) + "</td>";
  out += "<td>" + EscapeHTML(Abridged(it.Category)) + "</td>";
  out += (row.Warned || muted) ? "<td data-card-keep>" : "<td>";
  if (row.Warned) out += kWarnIcon;
  out += EscapeHTML(row.Status);
  // Without a staged id no later commit could use the corrections, so the inputs are left out.
  if (in.Preview && !in.StagedID.empty()) writeControls(out, in, row);
  out += "</td></tr>";
}

}  // namespace

// T must be set, and so must the Item of each row, as both are dereferenced unchecked.
std::string RenderImportFragment(const FragmentInput& in, const importcommit::RowViews& rows) {
  const importpreview::Translator& t = *in.T;
  std::string out;
  if (!in.CurrencyConfirmed) {
    out += R"(<p class="notice-block-warn">)" + std::string(kWarnIcon) +
           EscapeHTML(t.Tf("import.warning.currency_unconfirmed", {std::string(in.CurrencyCode)})) + "</p>";
  }
  if (!in.Sheet.empty()) out += "<p>" + EscapeHTML(t.Tf("import.xlsx_sheet_used", {std::string(in.Sheet)})) + "</p>";
  if (in.Summary) {
    writeSummary(out, in, static_cast<int64_t>(rows.size()));
  } else {
    const int64_t ready = importcommit::CountReady(rows);
    // Every row that is not ready counts as having issues, so the two figures add up to the total:
    // 12 rows with 9 ready show 3.
    const int64_t skipped = static_cast<int64_t>(rows.size()) - ready;
    out += "<p><strong>" +
           EscapeHTML(fmt::format("{}: {} · {} {}, {} {}", t.T("import.detected"),
                                  importpreview::importFormatName(t, in.Format), ready, t.T("import.ready"),
                                  skipped, t.T("import.with_issues"))) +
           "</strong></p>";
    if (in.NoPriceColumn) {
      out += R"(<p class="notice-block-warn" data-testid="import-no-price">)" + std::string(kWarnIcon) +
             EscapeHTML(t.T("import.preview.no_price_column")) + "</p>";
    }
    if (in.NoStockColumn) {
      out += R"(<p class="notice-block-warn" data-testid="import-no-stock">)" + std::string(kWarnIcon) +
             EscapeHTML(t.T("import.preview.no_stock_column")) + "</p>";
    }
    if (in.BlankStockCells > 0) {
      out += R"(<p class="notice-block-warn" data-testid="import-blank-stock">)" + std::string(kWarnIcon) +
             EscapeHTML(t.Tf("import.preview.blank_stock_cells", {in.BlankStockCells})) + "</p>";
    }
    if (!in.StagedID.empty()) {
      out += R"(<input type="hidden" name="staged_id" value=")" + EscapeHTML(in.StagedID) + R"(" form="import-form">)";
      // The checkbox is offered when the option is already on, or when some row without an issue
      // has an item number but no barcode; the search stops at the first such row. Starting from
      // the current setting keeps a ticked box on the page, so it can be unticked even if no row
      // qualifies any more.
      bool offer = in.ItemNumbersAsBarcodes;
      for (size_t i = 0; !offer && i < rows.size(); ++i) {
        const auto& it = *rows[i].Item;
        offer = it.Issue.empty() && !it.SKU.empty() && it.Barcode.empty();
      }
      if (offer) {
        out += fmt::format(
            R"(<p><label><input type="checkbox" name="use_item_numbers_as_barcodes" value="1" form="import-form"{}> {}</label></p>)",
            in.ItemNumbersAsBarcodes ? " checked" : "", EscapeHTML(t.T("import.barcode_opt_in.label")));
      }
    }
  }
  out += "<table class=\"table\"><thead><tr>";
  // The order must match the cells writeRow puts out, and the colspan of 5 further down must match
  // their number.
  for (const char* key : {"catalog.col.name", "catalog.col.price", "catalog.barcode", "catalog.category", "import.status"}) {
    out += "<th>" + EscapeHTML(t.T(key)) + "</th>";
  }
  out += "</tr></thead><tbody>";
  // Warned rows go first and are all shown, however many there are; they do not count towards
  // kShownRows.
  for (const auto& row : rows) {
    if (row.Warned) writeRow(out, in, row);
  }
  // The remaining rows keep their order up to the limit and are only counted beyond it. If the
  // limit were 50, 4 warned rows and 60 others would show 54 rows and "10 more".
  size_t shown = 0, left = 0;
  for (const auto& row : rows) {
    if (row.Warned) continue;
    if (shown < kShownRows) {
      writeRow(out, in, row);
      ++shown;
    } else {
      ++left;
    }
  }
  if (left > 0) out += fmt::format(R"(<tr><td colspan="5" class="muted">… {} more</td></tr>)", left);
  out += "</tbody></table>";
  // A finished commit gets no button. In a preview it submits the outer form after setting
  // import-commit to 1, and hx-disabled-elt disables it while the request runs, so a double click
  // does not send two.
  if (!in.Summary) {
    out += R"(<div style="margin-block-start:.8rem"><button class="btn primary" type="submit" form="import-form" hx-disabled-elt="this" data-action="set-value:import-commit,1">)" +
           EscapeHTML(t.T("import.import")) + "</button></div>";
  }
  return out;
}

}  // namespace cv::pages::importscreens
