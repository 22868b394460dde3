#pragma once
// The register basket kept on disk as the till keeps it (pages/start): a
// keeper numbering its changes after the copy on disk, and the task that
// writes them, for as long as the object lives. Benchmarks of the sale
// screen run it, so that what a scan and a tender write is what the till
// writes.

#include <memory>
#include <thread>

#include "internal/base/context.h"
#include "internal/db/db.h"
#include "internal/heldsales/kept_basket_repo.h"
#include "internal/pos/basket_keeper.h"
#include "internal/pos/service.h"

namespace cv::benchsupport {

class BasketKeeping {
 public:
  BasketKeeping(std::shared_ptr<db::DB> db, pos::Service& basket)
      : keeper_(std::make_shared<pos::BasketKeeper>(db)) {
    auto kept = heldsales::KeptBasketRepo().Get(Context(), *db);
    basket.KeepWith(keeper_, kept && *kept ? static_cast<uint64_t>((*kept)->Seq) : 0);
    auto [ctx, cancel] = WithCancel(Context::Background());
    cancel_ = cancel;
    task_ = std::thread([this, &basket, ctx = ctx] { keeper_->Run(ctx, basket); });
  }
  ~BasketKeeping() {
    cancel_();
    task_.join();
  }
  BasketKeeping(const BasketKeeping&) = delete;
  BasketKeeping& operator=(const BasketKeeping&) = delete;

 private:
  std::shared_ptr<pos::BasketKeeper> keeper_;
  CancelFunc cancel_;
  std::thread task_;
};

}  // namespace cv::benchsupport
