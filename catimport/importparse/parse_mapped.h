#pragma once
// The CSV catalogue parse: an uploaded catalogue file (an export of another
// till product or shop platform, or a spreadsheet saved as CSV) read into one
// ImportItem per data record, in file order, with the source format it comes
// from. It writes nothing; the import shows and commits the items. Reads
// record by record, so only the items stay in memory. One call owns all its
// state; calls for different uploads may run at once.

#include <span>
#include <string>

#include "catimport/importparse/headers.h"
#include "catimport/importparse/import_item.h"
#include "catimport/upload/upload.h"
#include "internal/base/error.h"

namespace cv::importparse {

// "no name column recognised — is this a catalog export?"
extern const Error ErrNoNameColumn;

// Parses upload (comma, semicolon or tab separated, with or without a
// byte-order mark, strict quoting) into out. mapping may be null. decimals is
// the shop currency's number of minor-unit digits; enabled the shop's barcode
// symbologies; item_numbers_as_barcodes derives a barcode from the item number
// of rows that have none.
//
// Fails with "read header: %w" for an empty upload or an unreadable header,
// the MappingError of a mapping the file does not allow, or ErrNoNameColumn,
// leaving out empty. A syntax error in a data record fails with
// "row %d: %w" (the count of items so far plus 2), out then holding the format
// and the items before it. An unusable value never fails the file.
Status ParseMapped(upload::Reader& upload, const Mapping* mapping, int decimals, std::span<const std::string> enabled,
                   bool item_numbers_as_barcodes, ParseResult& out);

}  // namespace cv::importparse
