// The pull: pages from the stored cursor, applied in dependency order inside
// transactions committed at version boundaries with the cursor, a resync when
// the cloud asks for one and the prune that ends it, and the deferred rows.
#include <charconv>

#include <fmt/format.h>

#include "internal/base/text.h"
#include "internal/catalog/gift_voucher_item.h"
#include "internal/cloud/catalogsync/catalogpull_internal.h"
#include "internal/logging/logger.h"

namespace cv::catalogpull {

namespace {

int64_t parseCount(const std::optional<std::string>& v) {
  if (!v) return 0;
  std::string_view s = TrimSpace(*v);
  int64_t n = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  if (s.empty() || ec != std::errc() || end != s.data() + s.size() || n < 0) return 0;
  return n;
}

Result<int64_t> readCount(const Context& ctx, db::Querier& q, const settings::SettingsRepo& s, std::string_view key) {
  auto v = s.Get(ctx, q, key);
  if (!v) return Fail(Wrap(v.error(), fmt::format("catalogpull: read {}", key)));
  return parseCount(*v);
}

// The transaction of the rows being applied, with the outbox suppressed in it.
struct openTx {
  std::optional<db::Tx> tx;
  Status ensure(const Context& ctx, runner& r) {
    if (tx) return Ok();
    auto t = r.db->Begin(ctx);
    if (!t) return Fail(Wrap(t.error(), "catalogpull: begin"));
    tx.emplace(std::move(*t));
    return r.outbox.Suppress(ctx, *tx);
  }
  ~openTx() {
    if (tx && !tx->Done())
      tx->Rollback().Ignore("a rollback that fails leaves its connection marked broken, so it is not used again");
  }
};

// A stop of the cloud ends the run quietly, with its status kept.
bool stopped(const Error& err, PullResult& res) {
  const StopError* stop = AsStop(err);
  if (!stop) return false;
  res.StopStatus = stop->Status;
  res.StopCode = stop->Code;
  return true;
}

void retireSeededGiftVoucher(const Context& ctx, db::DB& db, const Options& opt) {
  if (ctx.Done()) return;
  catalog::GiftVoucherItemRepo gifts;
  auto seeded = gifts.SeededGiftVoucherItemID(ctx, db);
  if (!seeded) {
    logging::L().Warnf("catalogpull: seeded gift voucher item: {}", seeded.error());
    return;
  }
  if (!seeded->Found) return;
  if (opt.ItemInLiveBasket) {
    auto b = opt.ItemInLiveBasket(ctx, seeded->ID);
    if (!b) {
      logging::L().Warnf("catalogpull: seeded gift voucher item: basket check: {}", b.error());
      return;
    }
    if (*b) return;
  }
  auto r = gifts.RetireSeededGiftVoucherItem(ctx, db);
  if (!r) {
    logging::L().Warnf("catalogpull: seeded gift voucher item: {}", r.error());
  } else if (r->Removed) {
    logging::L().Infof("catalogpull: removed the seeded gift voucher item {} ({}): the cloud catalogue brought the "
                       "shop's own",
                       Quote(r->Name), r->ID);
  }
}

}  // namespace

Result<int64_t> loadGen(const Context& ctx, db::Querier& q, const settings::SettingsRepo& s) {
  return readCount(ctx, q, s, kGenKey);
}

Result<pullState> loadState(const Context& ctx, db::DB& db, runner& r) {
  pullState st;
  int64_t version = 0;
  for (auto [key, into] : {std::pair{kCursorKey, &st.cursor}, {kGenKey, &st.gen}, {kResyncGenKey, &st.resyncGen},
                           {kApplierVersionKey, &version}}) {
    auto v = readCount(ctx, db, r.settings, key);
    if (!v) return Fail(v.error());
    *into = *v;
  }
  if (version >= kApplierVersion) return st;
  if (st.cursor > 0) {
    logging::L().Infof("catalogpull: applier version {} → {}; pulling the whole catalogue again", version,
                       kApplierVersion);
  }
  if (version > 0) {
    if (auto c = r.links.ClearEchoes(ctx, db); !c) return Fail(Wrap(c.error(), "catalogpull"));
    if (auto s = seedBases(ctx, db); !s) return Fail(s.error());
  }
  if (auto s = r.settings.SetMany(ctx, db, {{std::string(kCursorKey), "0"},
                                            {std::string(kApplierVersionKey), std::to_string(kApplierVersion)}});
      !s) {
    return Fail(Wrap(s.error(), "catalogpull: store applier version"));
  }
  st.cursor = 0;
  return st;
}

Status Run(const Context& ctx, db::DB& db, const Fetcher& fetch, const Options& opt, PullResult& out) {
  runner r(db, opt);
  Status st = r.pull(ctx, fetch, out);
  Status retried = r.retryDeferred(ctx, out);
  if (st && !retried) st = retried;
  if (out.Applied > 0) retireSeededGiftVoucher(ctx, db, opt);
  return st;
}

Status runner::pull(const Context& ctx, const Fetcher& fetch, PullResult& res) {
  auto state = loadState(ctx, *db, *this);
  if (!state) return Fail(state.error());
  pullState& st = *state;
  bool resync_started = false;
  for (int i = 0; i < kMaxPages; ++i) {
    if (auto e = ctx.Err()) return Fail(*e);
    auto page = fetch(ctx, st.cursor, kPageLimit);
    if (!page) {
      if (stopped(page.error(), res)) return Ok();
      if (!Is(page.error(), ErrResyncAsked)) return Fail(page.error());
      if (resync_started || st.cursor == 0) {
        return Fail(Error(fmt::format("catalogpull: resync asked again at since={}", st.cursor)));
      }
      resync_started = true;
      if (auto c = links.ClearEchoes(ctx, *db); !c) return Fail(Wrap(c.error(), "catalogpull: start resync"));
      st.gen += 1;
      st.resyncGen = st.gen;
      st.cursor = 0;
      auto s = settings.SetMany(ctx, *db, {{std::string(kCursorKey), "0"}, {std::string(kGenKey), std::to_string(st.gen)},
                                           {std::string(kResyncGenKey), std::to_string(st.resyncGen)}});
      if (!s) return Fail(Wrap(s.error(), "catalogpull: start resync"));
      logging::L().Infof("catalogpull: the cloud asked for a resync; pulling the whole catalogue again (generation {})",
                         st.gen);
      continue;
    }
    if (auto t = takePage(ctx, *page, st, res); !t) return t;
    if (page->Next < page->HighWater) continue;
    if (st.resyncGen == 0) {
      res.CaughtUp = true;
      return Ok();
    }
    return confirmAndPrune(ctx, fetch, page->HighWater, st, res);
  }
  return Ok();
}

Status runner::takePage(const Context& ctx, const Page& page, pullState& st, PullResult& res) {
  ++res.Pages;
  if (auto v = validatePage(page.Rows, page.Next, page.HighWater, st.cursor, kPageLimit); !v) return v;
  if (auto v = checkProgress(page.Rows, page.Next, page.HighWater, st.cursor); !v) return v;
  resyncing = st.resyncGen != 0;
  return applyPage(ctx, page, st, res);
}

void runner::afterCommit() {
  if (opt.ItemPhotoReplaced) {
    for (const auto& p : photos) opt.ItemPhotoReplaced(p.itemID, p.path);
  }
  photos.clear();
}

Status runner::applyPage(const Context& ctx, const Page& page, pullState& st, PullResult& res) {
  barcodes.clear();
  resolveBarcodes(ctx, page.Rows);
  std::vector<Row> rows = dependencyOrder(page.Rows);
  openTx open;
  int64_t since_commit = 0, commit_cursor = st.cursor;
  struct clearPhotos {
    runner& r;
    ~clearPhotos() { r.photos.clear(); }
  } guard{*this};
  auto commit = [&](int64_t cursor) -> Status {
    if (auto s = retryRetired(ctx, *open.tx); !s) return Fail(Wrap(s.error(), "catalogpull: retired"));
    if (auto s = settings.Set(ctx, *open.tx, kCursorKey, std::to_string(cursor)); !s) {
      return Fail(Wrap(s.error(), "catalogpull: store cursor"));
    }
    if (auto s = outbox.Unsuppress(ctx, *open.tx); !s) return s;
    if (auto s = open.tx->Commit(); !s) return Fail(Wrap(s.error(), "catalogpull: commit"));
    open.tx.reset();
    st.cursor = cursor;
    afterCommit();
    since_commit = 0;
    return Ok();
  };
  for (size_t i = 0; i < rows.size();) {
    size_t end = i;
    while (end < rows.size() && rows[end].Version == rows[i].Version) ++end;
    bool last_group = end == rows.size();
    std::vector<const Row*> pending;
    for (size_t k = i; k < end; ++k) {
      if (auto s = open.ensure(ctx, *this); !s) return s;
      auto again = applyRow(ctx, *open.tx, st.gen, res, false, rows[k]);
      if (!again) return Fail(again.error());
      if (*again) pending.push_back(&rows[k]);
      ++since_commit;
      if (k + 1 == end && pending.empty()) commit_cursor = rows[k].Version;
      if (since_commit >= kCommitRows && !(last_group && k + 1 == end && pending.empty())) {
        if (auto s = commit(commit_cursor); !s) return s;
      }
    }
    for (size_t k = 0; k < pending.size(); ++k) {
      if (auto s = open.ensure(ctx, *this); !s) return s;
      auto again = applyRow(ctx, *open.tx, st.gen, res, true, *pending[k]);
      if (!again) return Fail(again.error());
      ++since_commit;
      bool last = k + 1 == pending.size();
      if (last) commit_cursor = pending[k]->Version;
      if (since_commit >= kCommitRows && !(last_group && last)) {
        if (auto s = commit(commit_cursor); !s) return s;
      }
    }
    i = end;
  }
  if (auto s = open.ensure(ctx, *this); !s) return s;
  return commit(page.Next);
}

Status runner::retryDeferred(const Context& ctx, PullResult& res) {
  std::vector<Row> rows;
  for (auto& d : deferred) rows.push_back(std::move(d.row));
  deferred.clear();
  if (rows.empty() || ctx.Done()) return Ok();
  struct reset {
    runner& r;
    ~reset() {
      r.lastPass = false;
      r.photos.clear();
    }
  } guard{*this};
  barcodes.clear();
  resolveBarcodes(ctx, rows);
  openTx open;
  if (auto s = open.ensure(ctx, *this); !s) return s;
  auto st = loadState(ctx, *db, *this);
  if (!st) return Fail(st.error());
  rows = orderGroup(std::move(rows));
  for (;;) {
    deferred.clear();
    for (const Row& r : rows) {
      if (auto a = applyRow(ctx, *open.tx, st->gen, res, true, r); !a) return Fail(a.error());
    }
    if (deferred.empty()) break;
    std::vector<Row> again;
    for (auto& d : deferred) again.push_back(std::move(d.row));
    if (again.size() == rows.size()) {
      lastPass = true;
      deferred.clear();
      for (const Row& r : again) {
        if (auto a = applyRow(ctx, *open.tx, st->gen, res, true, r); !a) return Fail(a.error());
      }
      break;
    }
    rows = orderGroup(std::move(again));
  }
  deferred.clear();
  if (auto s = outbox.Unsuppress(ctx, *open.tx); !s) return s;
  if (auto s = open.tx->Commit(); !s) return Fail(Wrap(s.error(), "catalogpull: commit"));
  afterCommit();
  return Ok();
}

Status runner::confirmAndPrune(const Context& ctx, const Fetcher& fetch, int64_t high, pullState& st,
                               PullResult& res) {
  auto page = fetch(ctx, st.cursor, kPageLimit);
  if (!page) {
    if (stopped(page.error(), res) || Is(page.error(), ErrResyncAsked)) return Ok();
    return Fail(Wrap(page.error(), "catalogpull: confirm the resync's end"));
  }
  if (!page->Rows.empty() || page->Next != st.cursor || page->HighWater != high) {
    if (auto t = takePage(ctx, *page, st, res); !t) return t;
    logging::L().Infof("catalogpull: the catalogue changed while the resync finished (high_water {} → {}); the prune "
                       "waits for the next run",
                       high, page->HighWater);
    return Ok();
  }
  ++res.Pages;
  if (auto p = prune(ctx, st, res); !p) return p;
  res.CaughtUp = true;
  return Ok();
}

Status runner::prune(const Context& ctx, pullState& st, PullResult& res) {
  auto fail = [](const Error& e) { return Fail(Wrap(e, "catalogpull: prune")); };
  for (;;) {
    auto stale = links.Stale(ctx, *db, st.resyncGen, 100);
    if (!stale) return fail(stale.error());
    if (stale->empty()) {
      if (auto d = settings.Delete(ctx, *db, kResyncGenKey); !d) return Fail(Wrap(d.error(), "catalogpull: end resync"));
      st.resyncGen = 0;
      logging::L().Infof("catalogpull: resync finished; {} rows the cloud no longer has were removed", res.Pruned);
      return Ok();
    }
    auto t = db->Begin(ctx);
    if (!t) return Fail(Wrap(t.error(), "catalogpull: prune: begin"));
    db::Tx& tx = *t;
    if (auto s = outbox.Suppress(ctx, tx); !s) return fail(s.error());
    for (const auto& link : *stale) {
      auto exempt = pruneExempt(ctx, tx, link);
      if (!exempt) return fail(exempt.error());
      if (*exempt) {
        if (auto s = links.Touch(ctx, tx, link.Entity, link.CloudID, st.resyncGen); !s) return fail(s.error());
        continue;
      }
      Status s = cat.WithSavepoint(ctx, tx, "cloud_pull_prune",
                                   [&] { return tombstone(ctx, tx, link.Entity, link.CloudID, link.Version, link.LocalID); });
      if (s) {
        ++res.Pruned;
        res.Changed = true;
        continue;
      }
      if (isInfra(ctx, s.error())) {
        auto c = ctx.Err();
        return Fail(c ? Errorw(fmt::format("catalogpull: prune: {}\n{}", s.error().message(), c->message()),
                               {s.error(), *c})
                      : Wrap(s.error(), "catalogpull: prune"));
      }
      logging::L().Warnf("catalogpull: prune {} {} (local {}) refused: {}", link.Entity, link.CloudID, link.LocalID,
                         s.error());
      if (auto r = recordRefusal(ctx, tx, link.Entity, link.CloudID, link.Version, s.error()); !r) return r;
      if (auto d = links.Delete(ctx, tx, link.Entity, link.CloudID); !d) return fail(d.error());
    }
    if (auto s = outbox.Unsuppress(ctx, tx); !s) return fail(s.error());
    if (auto s = tx.Commit(); !s) return Fail(Wrap(s.error(), "catalogpull: prune: commit"));
  }
}

Status WithSuppressedOutboxTx(const Context& ctx, db::Querier& tx, const std::function<Status()>& fn) {
  cloud::CloudOutboxRepo outbox;
  // Nested inside another suppressed write: the outer one lifts it.
  auto held = tx.QueryRow(ctx, "SELECT COUNT(*) FROM cloud_outbox_suppress").Get<int64_t>();
  if (!held) return Fail(Wrap(held.error(), "catalogpull: suppress"));
  if (*held > 0) return fn();
  if (auto s = outbox.Suppress(ctx, tx); !s) return s;
  Status st = fn();
  Status un = outbox.Unsuppress(ctx, tx);
  if (!st) return st;
  return un;
}

Status WithSuppressedOutbox(const Context& ctx, db::DB& db, const std::function<Status(db::Querier&)>& fn) {
  auto t = db.Begin(ctx);
  if (!t) return Fail(t.error());
  if (auto s = WithSuppressedOutboxTx(ctx, *t, [&] { return fn(*t); }); !s) return s;
  return t->Commit();
}

}  // namespace cv::catalogpull
