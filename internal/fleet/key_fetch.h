#pragma once
// The key store's fetch of the main till's sealing key. A till that follows
// no main till has nobody to ask and makes its own key; a till that follows
// one never does: it asks its main till ("/api/sync/secrets-key") over the
// peer transport, and without a bearer answers that the key is not available.

#include "internal/secrets/keystore.h"

namespace cv::db {
class DB;
}

namespace cv::fleet {

// Reads "sync.primary_url" and "sync.bearer" (trimmed) on each call.
secrets::KeyFetch PrimaryKeyFetch(db::DB& db);

}  // namespace cv::fleet
