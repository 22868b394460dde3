#pragma once
// The "Import anyway" corrections of rows whose name is missing or whose
// price does not read. A ticked row takes its corrected name and price; a
// correction that cannot be accepted leaves the row as it was and records
// why in the row errors, which the status pass shows. A backup archive's
// item numbers may repeat: a corrected row whose number a clean row holds
// gets the next free "<number>-<n>". Touches nothing but the rows.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "catimport/importcommit/row_status.h"
#include "catimport/importparse/import_item.h"
#include "catimport/importpreview/translator.h"

namespace cv::importfix {

// The form's value of a field ("" when absent).
using FormLookup = std::function<std::string(std::string_view name)>;

// decimals: those of the currency confirmed for this import.
void ApplyCorrections(importparse::ParseResult& parsed, const FormLookup& form, const importpreview::Translator& t,
                      int decimals, importcommit::RowErrors& errors);

}  // namespace cv::importfix
