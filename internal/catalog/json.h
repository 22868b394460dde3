#pragma once
// The JSON forms of the catalogue records that travel as JSON (the export rows
// and the tax-code views), keys in field order. Found by nlohmann's
// to_json look-up: ordered_json j = row;

#include <nlohmann/json_fwd.hpp>

#include "internal/catalog/items.h"
#include "internal/catalog/tax_codes.h"

namespace cv::catalog {

void to_json(nlohmann::ordered_json& j, const ExportRow& r);
void to_json(nlohmann::ordered_json& j, const TaxCodeView& v);

}  // namespace cv::catalog
