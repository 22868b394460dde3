#include "internal/pos/basket_keeper.h"

#include <fmt/format.h>

#include <unordered_map>
#include <unordered_set>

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
    }
    // The scans of a burst (a sale rung up at a scanner's pace) go in one
    // write: what a kill may lose is this moment, never more.
    if (!ctx.SleepFor(kGather)) return;
    {
      std::lock_guard lk(mu_);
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

namespace {

// The key a line is kept under: its own, or (none, or one it shares with an
// earlier line) its place.
std::vector<std::string> lineKeys(const std::vector<SnapshotLine>& snaps) {
  std::vector<std::string> out;
  out.reserve(snaps.size());
  std::unordered_set<std::string_view> seen;
  for (size_t i = 0; i < snaps.size(); ++i) {
    const std::string& key = snaps[i].LineKey;
    out.push_back(key.empty() || seen.contains(key) ? fmt::format("#{}", i) : key);
    seen.insert(key);
  }
  return out;
}

bool sameHead(const heldsales::KeptBasket& a, const heldsales::KeptBasket& b) {
  return a.Payload == b.Payload && a.Holder == b.Holder && a.OriginID == b.OriginID &&
         a.OriginLabel == b.OriginLabel && a.OriginCreatedAt == b.OriginCreatedAt &&
         a.OriginClaimed == b.OriginClaimed && a.OriginPrimarySynced == b.OriginPrimarySynced && a.Tender == b.Tender;
}

// The basket's own row as it stands; its lines go to snaps, each a row of
// its own. An empty basket is a row with no sale open.
heldsales::KeptBasket keptRow(KeptState& now, std::vector<SnapshotLine>& snaps) {
  heldsales::KeptBasket k{.Seq = static_cast<int64_t>(now.Seq)};
  if (!now.Open) return k;
  snaps = std::move(now.Snapshot.Lines);
  now.Snapshot.Lines.clear();
  k.Payload = MarshalSnapshot(now.Snapshot);
  k.Holder = now.Holder;
  k.OriginID = now.Origin.ID;
  k.OriginLabel = now.Origin.Label;
  k.OriginCreatedAt = now.Origin.CreatedAt;
  k.OriginClaimed = now.Origin.Claimed;
  k.OriginPrimarySynced = now.Origin.PrimarySynced;
  k.Tender = MarshalKeptTender(now.Tender);
  return k;
}

}  // namespace

struct BasketKeeper::lineWrite {
  std::vector<heldsales::KeptLine> lines;  // every line as it stands, with its place
  heldsales::KeptLineChanges changes;
  int64_t next_ord = 0;
  bool same = false;  // nothing on disk would change
};

// The lines as rows, each with its place: a line kept keeps its place (and,
// unchanged, its text as written), a new one takes the next. Lines in
// another order than their places are written again, all of them, as on a
// write of a state not known on disk.
BasketKeeper::lineWrite BasketKeeper::linesAgainstDisk(const heldsales::KeptBasket& head,
                                                       const std::vector<SnapshotLine>& snaps) const {
  lineWrite w;
  w.lines.reserve(snaps.size());
  for (std::string& key : lineKeys(snaps)) w.lines.push_back({.Key = std::move(key)});
  if (written_) {
    std::unordered_map<std::string_view, size_t> old;
    for (size_t i = 0; i < written_->lines.size(); ++i) old.emplace(written_->lines[i].Key, i);
    w.next_ord = written_->next_ord;
    int64_t last = -1;
    w.same = sameHead(written_->head, head) && w.lines.size() == written_->lines.size();
    for (size_t i = 0; i < w.lines.size(); ++i) {
      heldsales::KeptLine& l = w.lines[i];
      auto it = old.find(l.Key);
      const bool changed = it == old.end() || written_->snaps[it->second] != snaps[i];
      l.Ord = it == old.end() ? w.next_ord++ : written_->lines[it->second].Ord;
      l.Line = changed ? MarshalSnapshotLine(snaps[i]) : written_->lines[it->second].Line;
      if (l.Ord <= last) w.changes.Replace = true;
      last = l.Ord;
      w.same = w.same && !changed && !w.changes.Replace;
      if (changed) w.changes.Put.push_back(l);
    }
    if (w.same) return w;
    std::unordered_set<std::string_view> kept;
    for (const auto& l : w.lines) kept.insert(l.Key);
    for (const auto& l : written_->lines) {
      if (!kept.contains(l.Key)) w.changes.Drop.push_back(l.Ord);
    }
  } else {
    w.changes.Replace = true;
    for (size_t i = 0; i < w.lines.size(); ++i) w.lines[i].Line = MarshalSnapshotLine(snaps[i]);
  }
  if (w.changes.Replace) {
    w.next_ord = 0;
    for (auto& l : w.lines) l.Ord = w.next_ord++;
    w.changes.Put = w.lines;
    w.changes.Drop.clear();
  }
  return w;
}

Result<bool> BasketKeeper::commit(const heldsales::KeptBasket& head, const heldsales::KeptLineChanges& changes,
                                  bool synced) {
  auto tx = synced ? db_->Begin(Context::Background()) : db_->BeginUnsynced(Context::Background());
  if (!tx) return Fail(tx.error());
  auto took = heldsales::KeptBasketRepo().Keep(Context::Background(), *tx, head, changes);
  if (!took) return took;
  if (auto st = tx->Commit(); !st) return Fail(st.error());
  return *took;
}

void BasketKeeper::write(Service& basket) {
  std::lock_guard lk(write_mu_);
  KeptState now = basket.KeptNow();
  std::vector<SnapshotLine> snaps;
  heldsales::KeptBasket k = keptRow(now, snaps);
  lineWrite w = linesAgainstDisk(k, snaps);
  // A view of the basket or a park's snapshot changes its number, not what it holds.
  if (w.same) return;
  // A change of the payment on the basket is synced: a card's leg under way
  // is asked of its plug-in next, and a power cut must not lose it either. A
  // cash sale keeps no payment here, and scans change none.
  const bool synced = k.Tender != (written_ ? written_->head.Tender : std::string());
  auto kept = commit(k, w.changes, synced);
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
    written_ = onDisk{.head = std::move(k), .lines = std::move(w.lines), .snaps = std::move(snaps),
                      .next_ord = w.next_ord};
  } else {
    written_.reset();
  }
}

Result<KeptTakeUp> TakeUpKeptBasket(const Context& ctx, db::Querier& q, Service& basket,
                                    const heldsales::KeptBasket& kept, const UnrecordedSteps* unrecorded) {
  KeptTakeUp out;
  if (kept.Payload.empty()) return out;
  auto snap = UnmarshalSnapshot(kept.Payload);
  if (!snap) return Fail(Wrap(snap.error(), "the kept sale"));
  // Its lines are rows of their own; an earlier build's payload holds them.
  if (!kept.Lines.empty()) snap->Lines.clear();
  for (const auto& row : kept.Lines) {
    auto line = UnmarshalSnapshotLine(row.Line);
    if (!line) return Fail(Wrap(line.error(), "the kept sale"));
    snap->Lines.push_back(std::move(*line));
  }
  if (snap->Lines.empty() && snap->AddByHand.empty()) return out;
  auto tender = UnmarshalKeptTender(kept.Tender);
  if (!tender) logging::L().Errorf("start: the payment of the kept sale cannot be read: {}", tender.error());
  basket.RestoreHeld(kept.OriginID, kept.OriginLabel, kept.OriginCreatedAt, kept.OriginClaimed,
                     kept.OriginPrimarySynced, *snap);
  if (!kept.Holder.empty()) basket.NoteHolder(kept.Holder);
  out.Restored = true;
  out.Lines = snap->Lines.size();
  if (!tender) return out;
  KeptTender open = TenderToTakeUp(ctx, q, *tender, unrecorded);
  if (open.Empty()) return out;
  basket.RestoreKeptTender(open);
  out.HeldOnPayment = true;
  out.OpenLegs = open.Pending.Unknown.size();
  out.TakenLegs = open.Pending.Captured.size();
  return out;
}

}  // namespace cv::pos
