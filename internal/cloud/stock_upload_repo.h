#pragma once
// The till's side of the cloud's read-only mirror of its stock: triggers on
// inventory leave one mark per stock row whose quantity is owed to the cloud
// (in the stock change's own transaction), and the state row names the
// upload stream the marks' sequence numbers belong to. The quantity is read
// with the mark, so a quantity and its sequence number always agree.

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/time.h"

namespace cv::db {
class DB;
}

namespace cv::cloud {

struct StockUploadRow {
  int64_t Seq = 0;
  std::string ItemCloudID, VariantCloudID, LocationID;
  int64_t OnHandMilli = 0;
  bool operator==(const StockUploadRow&) const = default;
};

struct StockStream {
  std::string id;
  Time started{};
};

class StockUploadRepo {
 public:
  explicit StockUploadRepo(db::DB& db) : db_(&db) {}
  // Due marks after after_seq whose item (and variant) the cloud knows, by seq;
  // at most limit (1 when limit is 0 or less).
  Result<std::vector<StockUploadRow>> Pending(const Context& ctx, int64_t after_seq, Time now, int limit) const;
  Result<bool> HasSendable(const Context& ctx, Time now) const;
  // The cloud does not know these rows yet: each waits 15 minutes more per
  // attempt and goes at the fifth. The number dropped comes back with an error too.
  struct Deferred {
    int64_t dropped = 0;
    std::optional<Error> err;
  };
  Deferred Defer(const Context& ctx, std::span<const int64_t> seqs, Time now) const;
  Status Ack(const Context& ctx, std::span<const int64_t> seqs) const;
  // A start more than a minute ahead (a clock moved back) is moved to now.
  Result<StockStream> Stream(const Context& ctx) const;
  Status ResetStreamStart(const Context& ctx) const;
  Result<bool> RotationAllowed(const Context& ctx, Time now) const;
  // A new stream, started after the one it replaces, with every stock row
  // marked afresh, a thousand rows a transaction; a re-mark cut short is
  // finished by the next Stream or RotateStream.
  Result<StockStream> RotateStream(const Context& ctx) const;
  Result<int64_t> PurgeOrphans(const Context& ctx, int limit) const;

 private:
  Status finishRemark(const Context& ctx) const;
  db::DB* db_;
};

}  // namespace cv::cloud
