#pragma once
// The key store's fetch of the main till's sealing key. A till that follows
// no main till has nobody to ask and makes its own key; a till that follows
// one never does, so a following till without a bearer, or without the peer
// transport to reach its main till, answers that the key is not available.

#include "internal/secrets/keystore.h"

namespace cv::db {
class DB;
}

namespace cv::fleet {

// Reads "sync.primary_url" and "sync.bearer" (trimmed) on each call.
secrets::KeyFetch PrimaryKeyFetch(db::DB& db);

}  // namespace cv::fleet
