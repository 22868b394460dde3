#pragma once
// The photo import's fixed errors, each tested for by identity through
// wrapping: the run turns them into row statuses, the screen into messages.

#include "internal/base/error.h"

namespace cv::photoimport {

extern const Error ErrCSVTooLarge;       // "photoimport: csv too large"
extern const Error ErrNoSKUColumn;       // "photoimport: no sku column"
extern const Error ErrUnreadableCSV;     // "photoimport: unreadable csv"
extern const Error ErrUnreadableZip;     // "photoimport: unreadable zip"
extern const Error ErrFileTooBig;        // "photoimport: file too big"
extern const Error ErrFileNotFound;      // "photoimport: file not found"
extern const Error ErrOutsideFolder;     // "photoimport: path outside the photos folder"
extern const Error ErrNotRegular;        // "photoimport: not a regular file"
extern const Error ErrAddressNotAllowed; // "photoimport: address not allowed"
extern const Error ErrDownloadFailed;    // "photoimport: download failed"

}  // namespace cv::photoimport
