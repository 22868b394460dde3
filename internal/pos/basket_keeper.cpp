#include "internal/pos/basket_keeper.h"

#include "internal/db/db.h"
#include "internal/logging/logger.h"
#include "internal/pos/kept_tender.h"
#include "internal/pos/service.h"

namespace cv::pos {

BasketKeeper::BasketKeeper(std::shared_ptr<db::DB> db) : db_(std::move(db)) {}

void BasketKeeper::Changed() {
  {
    std::lock_guard lk(mu_);
    dirty_ = true;
  }
  changed_.notify_all();
}

void BasketKeeper::Run(const Context& ctx, Service& basket) {
  while (true) {
    {
      std::unique_lock lk(mu_);
      if (!WaitUntil(ctx, changed_, lk, [this] { return dirty_; })) return;
      dirty_ = false;
    }
    write(basket);
  }
}

void BasketKeeper::Flush(Service& basket) {
  {
    std::lock_guard lk(mu_);
    dirty_ = false;
  }
  write(basket);
}

void BasketKeeper::write(Service& basket) {
  std::lock_guard lk(write_mu_);
  const KeptState now = basket.KeptNow();
  heldsales::KeptBasket k{.Seq = static_cast<int64_t>(now.Seq)};
  if (now.Open) {
    k.Payload = MarshalSnapshot(now.Snapshot);
    k.Holder = now.Holder;
    k.OriginID = now.Origin.ID;
    k.OriginLabel = now.Origin.Label;
    k.OriginCreatedAt = now.Origin.CreatedAt;
    k.OriginClaimed = now.Origin.Claimed;
    k.OriginPrimarySynced = now.Origin.PrimarySynced;
    k.Tender = MarshalKeptTender(now.Tender);
  }
  auto same = [&](const heldsales::KeptBasket& w) {
    heldsales::KeptBasket a = w, b = k;
    a.Seq = b.Seq = 0;
    a.KeptAt = b.KeptAt = "";
    return a == b;
  };
  // A view of the basket or a park's snapshot changes its number, not what it holds.
  if (written_ && same(*written_)) return;
  auto kept = heldsales::KeptBasketRepo().Keep(Context::Background(), *db_, k);
  if (!kept) {
    if (!failing_) logging::L().Errorf("basket keeper: the sale in progress is not kept on disk: {}", kept.error());
    failing_ = true;
    written_.reset();
    return;
  }
  if (failing_) logging::L().Infof("basket keeper: the sale in progress is kept on disk again");
  failing_ = false;
  // Not taken: a newer change, or a sale that settled it, is on disk; what it
  // holds is not known here.
  if (*kept) {
    written_ = std::move(k);
  } else {
    written_.reset();
  }
}

Result<KeptTakeUp> TakeUpKeptBasket(const Context& ctx, db::Querier& q, Service& basket,
                                    const heldsales::KeptBasket& kept) {
  KeptTakeUp out;
  if (kept.Payload.empty()) return out;
  auto snap = UnmarshalSnapshot(kept.Payload);
  if (!snap) return Fail(Wrap(snap.error(), "the kept sale"));
  if (snap->Lines.empty() && snap->AddByHand.empty()) return out;
  auto tender = UnmarshalKeptTender(kept.Tender);
  if (!tender) logging::L().Errorf("start: the payment of the kept sale cannot be read: {}", tender.error());
  basket.RestoreHeld(kept.OriginID, kept.OriginLabel, kept.OriginCreatedAt, kept.OriginClaimed,
                     kept.OriginPrimarySynced, *snap);
  if (!kept.Holder.empty()) basket.NoteHolder(kept.Holder);
  out.Restored = true;
  out.Lines = snap->Lines.size();
  if (!tender) return out;
  KeptTender open = TenderToTakeUp(ctx, q, *tender);
  if (open.Empty()) return out;
  basket.RestoreKeptTender(open);
  out.HeldOnPayment = true;
  out.OpenLegs = open.Pending.Unknown.size();
  out.TakenLegs = open.Pending.Captured.size();
  return out;
}

}  // namespace cv::pos
