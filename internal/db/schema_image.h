#pragma once
// A fresh database from the image of this build's migrations: the image is
// the file that applying every numbered migration to an empty database makes,
// built with the program (internal/dbimage). A fresh data folder gets it in
// one write instead of a table change at a time; its ledger must list exactly
// the migrations this build carries, or the files are applied one by one.

#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace cv::db {

// Hands over the image and its cells: "table\tcolumn\trowid\tkind" lines of the
// cells a till fills itself ("stamp", "iso", "iso_ms": now; "uuid": a new one).
// The bytes must outlive every open; empty views take the image away.
void UseSchemaImage(std::string_view image, std::string_view cells);

// Writes the image as the database at path when path holds no database yet
// and the image's ledger is this build's; false when it does not apply.
Result<bool> startFromSchemaImage(const std::string& path);

}  // namespace cv::db
