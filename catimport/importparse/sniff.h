#pragma once
// What an upload is, from its first bytes: a ZIP archive (a workbook or a
// backup archive) or a legacy compound document (an old .xls file). Either
// sniff leaves the upload at its start again; a short upload simply does not
// match.

#include "catimport/upload/upload.h"
#include "internal/base/error.h"

namespace cv::importparse {

// "PK\3\4" (an archive with entries) or "PK\5\6" (an empty one). Fails with
// "read upload header: %w" or "reset upload after sniff: %w".
Result<bool> sniffZipUpload(upload::ReadSeeker& upload);
// D0 CF 11 E0 A1 B1 1A E1.
Result<bool> sniffLegacyXLSUpload(upload::ReadSeeker& upload);

}  // namespace cv::importparse
