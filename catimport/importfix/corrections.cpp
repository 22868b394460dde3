/*
 * Applies the corrections a person submitted in a form to the parsed rows that can be fixed,
 * changing the parse result in place. A first pass over all the rows gathers the SKUs in use, and
 * a second takes the fixable rows in file order, so an earlier row has first claim on a SKU. An
 * accepted row loses its issue, which lets StatusPass go on to its catalogue look-ups; a refused
 * one keeps it and gets a reason in errors under its row index. StatusPass therefore has to run
 * afterwards.
 */
#include "catimport/importfix/corrections.h"

#include <algorithm>
#include <charconv>
#include <optional>
#include <map>
#include <set>

#include <fmt/format.h>

#include "catimport/bkp/bkp.h"
#include "catimport/catalogrules/catalogrules.h"
#include "catimport/importparse/field_parsers.h"
#include "internal/base/text.h"

namespace cv::importfix {

namespace {

// "<prefix>-<n>" with n a decimal number: n, else nothing.
std::optional<int64_t> suffixOf(std::string_view sku, std::string_view& prefix) {
  size_t dash = sku.find('-');
  if (dash == std::string_view::npos || dash + 1 >= sku.size()) return std::nullopt;
  std::string_view rest = sku.substr(dash + 1);
  int64_t n = 0;
  auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), n);
  // The whole rest must be a number: "TEE-3" gives 3, while "TEE-3x" and "A-B-3" (split at its
  // first dash) give nothing and leave prefix untouched.
  if (ec != std::errc() || end != rest.data() + rest.size() || n < 0) return std::nullopt;
  prefix = sku.substr(0, dash);
  return n;
}

std::string trimmed(std::string_view s) { return std::string(TrimSpace(s)); }

}  // namespace

void ApplyCorrections(importparse::ParseResult& parsed, const FormLookup& form, const importpreview::Translator& t,
                      int decimals, importcommit::RowErrors& errors) {
  const bool archive = parsed.Format == bkp::kFormat;
  std::set<std::string, std::less<>> file_skus, clean_skus;
  std::map<std::string, int64_t, std::less<>> highest;  // prefix -> highest n seen, less one
  for (const auto& it : parsed.Items) {
    if (it.SKU.empty()) continue;
    // Rows with an issue count here too, so a generated SKU can't take one that a still unfixed
    // row holds.
    file_skus.insert(it.SKU.str());
    if (!it.Issue.empty()) continue;
    clean_skus.insert(it.SKU.str());
    std::string_view prefix;
    if (auto n = suffixOf(it.SKU.view(), prefix); n && *n >= 1) {
      int64_t& h = highest[std::string(prefix)];
      // With "TEE-3" in a clean row this holds 2, and the first new number tried for "TEE" is 4.
      h = std::max(h, *n - 1);
    }
  }
  // Grows with each accepted row, whereas clean_skus stays as the file had it.
  std::set<std::string, std::less<>> claimed = clean_skus;

  for (size_t k = 0; k < parsed.Items.size(); ++k) {
    importparse::ImportItem& item = parsed.Items[k];
    const auto fields = importcommit::FixFieldsFor(item.Issue.view());
    if (fields.empty()) continue;
    const auto idx = static_cast<int64_t>(k);
    if (form(fmt::format("row_include_{}", k)) != "1") {
      // A correction typed and left unticked is not taken, but never
      // dropped without a word: the row says why it is still skipped.
      const bool typed = std::any_of(fields.begin(), fields.end(), [&](const auto& f) {
        return !trimmed(form(f == "name" ? fmt::format("row_name_{}", k) : fmt::format("row_price_{}", k))).empty();
      });
      if (typed) errors[idx] = t.T("import.problem_grid.not_ticked");
      continue;
    }
    const std::string sku = item.SKU.str();
    // Only an archive row that repeats a clean row's SKU passes, to be renumbered below. Two
    // fixable rows sharing a SKU no clean row has still clash, and the later one is refused.
    if (!sku.empty() && claimed.contains(sku) && !(archive && clean_skus.contains(sku))) {
      errors[idx] = t.T("import.status.duplicate_sku_in_file");
      continue;
    }
    std::optional<std::string> name;
    std::optional<int64_t> price;
    bool refused = false;
    for (const auto& f : fields) {
      if (f == "name") {
        auto checked = catalogrules::CheckSingleLineName(form(fmt::format("row_name_{}", k)));
        if (!checked) {
          errors[idx] = t.T("import.problem_grid.name_invalid_characters");
          refused = true;
          break;
        }
        std::string n = trimmed(*checked);
        if (n.empty()) {
          errors[idx] = t.T("import.problem_grid.name_required");
          refused = true;
          break;
        }
        name = std::move(n);
      } else {
        std::string text = trimmed(form(fmt::format("row_price_{}", k)));
        if (text.empty()) {
          errors[idx] = t.T("import.problem_grid.price_required");
          refused = true;
          break;
        }
        auto minor = importparse::ParseExactPrice(text, decimals);
        if (!minor) {
          errors[idx] = t.Tf(Is(minor.error(), importparse::ErrPriceDecimals) ? "import.problem_grid.price_decimals"
                                                                              : "import.problem_grid.price_invalid",
                             {text});
          refused = true;
          break;
        }
        price = *minor;
      }
    }
    // Nothing has been written to the item yet, so a good name with a bad price changes neither.
    if (refused) continue;
    if (name) item.Name = parsed.Texts.Store(*name);
    if (price) item.PriceMinor = *price;
    item.Issue.clear();
    item.IssueDetail.clear();
    if (archive && !sku.empty() && clean_skus.contains(sku)) {
      // Starts at 0 for a SKU without numbered rows, so the first repeat of "TEE" becomes "TEE-2"
      // and the next "TEE-3".
      int64_t& h = highest[sku];
      std::string candidate;
      do {
        ++h;
        candidate = fmt::format("{}-{}", sku, h + 1);
      } while (claimed.contains(candidate) || file_skus.contains(candidate));
      item.SKU = parsed.Texts.Store(candidate);
      item.SKUIssue = "duplicate_in_file";
      item.SKUIssueRaw = sku;
    }
    if (!item.SKU.empty()) claimed.insert(item.SKU.str());
  }
}

}  // namespace cv::importfix
