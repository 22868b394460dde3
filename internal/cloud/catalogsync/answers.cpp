// The cloud's answers to one posted batch: answered marks go, bases move
// forward, the cloud's current rows are written (whole after a conflict),
// item barcode links follow, and a refused create is given a new cloud id.
#include <fmt/format.h>

#include "internal/clock/clock.h"
#include "internal/cloud/catalogsync/catalogpull_internal.h"
#include "internal/logging/logger.h"

namespace cv::catalogpull {

namespace {

// An answer's current rows are the changed row and, for an item, its
// barcodes and variants; anything else says the answer is not this change's.
bool belongs(const Change& c, const Answer& a) {
  // A changed row whose cloud id cannot be read becomes an empty string and fails the comparison.
  // An answer without rows passes; applyAnswer takes it to mean that the cloud has no such row.
  for (const Row& r : a.Current) {
    if (r.Kind == c.Kind) {
      if (canonicalUUID(r.CloudID).value_or("") != c.CloudID) return false;
    } else if (c.Kind != "item" || (r.Kind != "item_barcode" && r.Kind != "item_variant")) {
      return false;
    }
  }
  return true;
}

}  // namespace

// The whole batch shares one transaction, and an error returns before the commit. The result is
// true when at least one mark was settled or reminted; an answer that only leaves a code on its
// mark does not count.
Result<bool> runner::applyAnswers(const Context& ctx, const std::vector<cloud::OutboxMark>& marks,
                                  const std::vector<Answer>& answers, int64_t gen, PushResult& res) {
  std::map<std::string, const Answer*> by_id;
  // Holds pointers into answers, which must outlive the loop. If a change id occurs twice, the
  // later answer wins.
  for (const Answer& a : answers) by_id[a.ChangeID] = &a;
  // Clears the per-batch caches on each way out, errors included, so the next batch does not work
  // from old resolutions.
  struct reset {
    runner& r;
    ~reset() {
      r.photos.clear();
      r.barcodes.clear();
    }
  } guard{*this};
  barcodes.clear();
  // Has to come before Begin: resolveBarcodes reads through db and not through the transaction,
  // and applyBarcode later only looks its results up.
  for (const Answer& a : answers) resolveBarcodes(ctx, a.Current);
  auto t = db->Begin(ctx);
  if (!t) return Fail(Wrap(t.error(), "catalogpull: answers: begin"));
  db::Tx& tx = *t;
  // Suppress and the Unsuppress after the loop go through the same transaction. An error in
  // between returns before the commit, so the suppression is not committed on its own.
  if (auto st = outbox.Suppress(ctx, tx); !st) return Fail(st.error());
  bool moved = false;
  for (const auto& m : marks) {
    auto it = by_id.find(m.ChangeID);
    // A mark the cloud did not answer stays as it is, with its last code untouched.
    if (it == by_id.end()) continue;
    const Answer& a = *it->second;
    auto c = decodeChange(m.Body);
    // An unreadable sealed body fails the whole batch, not just its own mark.
    if (!c) return Fail(Errorw(fmt::format("catalogpull: sealed change {} unreadable: {}", m.ID, c.error().message()),
                               {c.error()}));
    if ((a.Status == "accepted" || a.Status == "conflict") && !belongs(*c, a)) {
      logging::L().Warnf("catalogpull: the cloud's answer to {} {} carries rows of another record; the change is sent "
                         "again",
                         c->Kind, c->CloudID);
      // The mark is kept and only gets a code, so the change can be sent again. Nothing from the
      // foreign rows is written.
      if (auto st = outbox.SetLastCode(ctx, tx, m.ID, "answer_mismatch"); !st) return Fail(st.error());
    } else if (a.Status == "accepted" || a.Status == "conflict") {
      if (auto st = applyAnswer(ctx, tx, gen, res, m, *c, a); !st) return Fail(st.error());
      if (a.Status == "accepted") {
        ++res.Accepted;
      } else {
        ++res.Replaced;
        logging::L().Infof("catalogpull: the cloud kept its own {} {} over this till's change ({} {}); the till's "
                           "change is in the cloud's conflict log",
                           c->Kind, c->CloudID, a.Conflict, a.Code);
      }
      moved = true;
    } else if (a.Status == "rejected" && c->Op == "create") {
      // The link goes first, so the refused cloud id is no longer tied to the record. The sealed
      // mark is then swapped for an open one that keeps the old CreatedAt, and reminted remembers
      // the record. Only a refused create comes here; a refused update or delete just has its code
      // stored below.
      if (auto st = links.Delete(ctx, tx, c->Kind, c->CloudID); !st) return Fail(st.error());
      if (auto st = outbox.DeleteMark(ctx, tx, m.ID); !st) return Fail(st.error());
      if (auto st = outbox.EnsureOpenMark(ctx, tx, c->Kind, m.LocalID, m.CreatedAt); !st) return Fail(st.error());
      reminted.insert({c->Kind, m.LocalID});
      ++res.Reminted;
      moved = true;
    } else if (auto code = a.Code.empty() ? a.Status : a.Code; !code.empty()) {
      // The answer's Code is preferred and its Status is the fallback: an update answered
      // "rejected" without a code stores "rejected". With both empty, nothing is written.
      if (auto st = outbox.SetLastCode(ctx, tx, m.ID, code); !st) return Fail(st.error());
    }
  }
  if (auto st = outbox.Unsuppress(ctx, tx); !st) return Fail(st.error());
  if (auto st = tx.Commit(); !st) return Fail(Wrap(st.error(), "catalogpull: answers: commit"));
  afterCommit();
  return moved;
}

// Settles one accepted or conflicting change. The mark goes first, so adoptForLocalDelete can open
// a new one for a later delete. The base moves next, then the cloud's rows are written, and the
// barcode links are trimmed last, when it is known which rows were applied.
Status runner::applyAnswer(const Context& ctx, db::Querier& tx, int64_t gen, PushResult& res,
                           const cloud::OutboxMark& mark, const Change& change, const Answer& answer) {
  if (auto st = outbox.DeleteMark(ctx, tx, mark.ID); !st) return st;
  bool conflict = answer.Status == "conflict";
  if (answer.Current.empty()) {
    // The cloud has no such row: the till's copy goes too.
    Status st = cat.WithSavepoint(ctx, tx, "cloud_pull_row",
                                  [&] { return tombstone(ctx, tx, change.Kind, change.CloudID, 0, mark.LocalID); });
    // An infrastructure error ends the batch. Any other error is the store refusing this one
    // removal: the savepoint contains it, the refusal is recorded, the link is dropped and the
    // batch goes on.
    if (!st && isInfra(ctx, st.error())) return Fail(joined(ctx, st.error()));
    if (!st) {
      logging::L().Warnf("catalogpull: {} {}: the cloud has no such row, but the till could not remove it: {}",
                         change.Kind, change.CloudID, st.error());
      if (auto r = recordRefusal(ctx, tx, change.Kind, change.CloudID, 0, st.error()); !r) return r;
      if (auto d = links.Delete(ctx, tx, change.Kind, change.CloudID); !d) return d;
    }
    if (change.Kind == "item") {
      if (auto d = dropItemBarcodeLinks(ctx, tx, mark.LocalID, nullptr); !d) return d;
    }
    res.Changed = true;
    return Ok();
  }
  // A sent delete is left out, since a missing local item is what it expects.
  if (change.Kind == "item" && change.Op != "delete") {
    auto handled = adoptForLocalDelete(ctx, tx, gen, mark, change, answer);
    if (!handled) return Fail(handled.error());
    if (*handled) return Ok();
  }
  if (!conflict) {
    auto state = links.State(ctx, tx, change.Kind, change.CloudID);
    if (!state) return Fail(state.error());
    if (state->found) {
      // After an accepted change the base takes over the values that were sent. With the base
      // {name: Tea, price: 200} and a change of price to 250, it becomes {name: Tea, price: 250}.
      // Barcodes are left out, as setBaseBarcode and dropBaseBarcode maintain them row by row. A
      // base that cannot be parsed starts empty.
      values base = parseBase(state->value.Base).value_or(values{});
      for (const auto& [f, raw] : change.After) {
        if (f != "barcodes") base[f] = raw;
      }
      if (auto st = links.SetBase(ctx, tx, change.Kind, change.CloudID, encode(base)); !st) return st;
    }
  }
  // Lowers the three flags on each way out; left raised, they would change how applyRow treats
  // rows that are not answers.
  struct flags {
    runner& r;
    ~flags() { r.answering = r.forced = r.lastPass = false; }
  } guard{*this};
  answering = true;
  forced = conflict;
  // A reference that has not reached the till cannot wait for a later page here.
  lastPass = true;
  PullResult tally;
  std::set<std::string> kept;
  for (const Row& row : dependencyOrder(answer.Current)) {
    int64_t before = tally.Applied;
    auto again = applyRow(ctx, tx, gen, tally, true, row);
    if (!again) return Fail(again.error());
    auto id = canonicalUUID(row.CloudID);
    // applyRow reports through the tally, so an unchanged Applied count means this row was not
    // written. Such a row stays out of kept, and the trimming below then drops its barcode link.
    if (tally.Applied == before || !id) continue;
    kept.insert(row.Kind + ":" + *id);
    // Only rows at the answer's own version are marked as echoes: with answer version 12, a row at
    // 12 is marked and one at 9 is not. Version 0 never marks.
    if (!conflict && answer.Version > 0 && answer.Version == row.Version) {
      if (auto st = links.SetEcho(ctx, tx, row.Kind, *id, row.Version); !st) return st;
    }
  }
  if (tally.Refused > 0) {
    logging::L().Warnf("catalogpull: the cloud's answer to {} {} was refused by this till ({} rows); recorded as apply "
                       "failures",
                       change.Kind, change.CloudID, tally.Refused);
  }
  if (change.Kind == "item") {
    if (auto st = dropItemBarcodeLinks(ctx, tx, mark.LocalID, &kept); !st) return st;
    // After a conflict the cloud's rows stand whole, so local barcodes they lack are deleted as
    // well. An accepted answer leaves the local ones in place.
    if (conflict) {
      if (auto st = dropLocalBarcodesNotIn(ctx, tx, mark.LocalID, answer.Current); !st) return st;
    }
  }
  if (tally.Applied > 0 || conflict) res.Changed = true;
  return Ok();
}

// Handles an item that is gone from the till by the time its change is answered. Writing the
// cloud's row would bring it back, so only the link and the base are stored and an open mark is
// left for the delete. False sends the caller on to the normal path: the item still exists, or the
// answer has no readable live row for it.
Result<bool> runner::adoptForLocalDelete(const Context& ctx, db::Querier& tx, int64_t gen,
                                         const cloud::OutboxMark& mark, const Change& change, const Answer& answer) {
  auto exists = cat.ItemExists(ctx, tx, mark.LocalID);
  if (!exists) return Fail(exists.error());
  if (*exists) return false;
  const Row* item = nullptr;
  std::vector<baseBarcode> codes;
  for (const Row& r : answer.Current) {
    if (r.Deleted) continue;
    auto id = canonicalUUID(r.CloudID);
    if (r.Kind == "item" && id && *id == change.CloudID && !item) item = &r;
    if (r.Kind != "item_barcode" || !id) continue;
    auto f = decodeFields(r.Data);
    if (!f) continue;
    const json* variant = f->get("variant_cloud_id");
    const json* code = f->get("barcode");
    // Only the item's own barcodes belong in its base. A variant id that is absent, null or an
    // empty string counts as none; anything else skips the row.
    if ((variant && !variant->is_null() && !(variant->is_string() && variant->get_ref<const std::string&>().empty())) ||
        !code || !code->is_string()) {
      continue;
    }
    baseBarcode b{code->get<std::string>(), code->get<std::string>()};
    const json* primary = f->get("is_primary");
    if (primary && primary->is_boolean() && primary->get<bool>()) {
      // The primary barcode goes to the front: A, B (primary), C becomes B, A, C.
      codes.insert(codes.begin(), b);
    } else {
      codes.push_back(b);
    }
  }
  if (!item) return false;
  auto f = decodeFields(item->Data);
  if (!f) return false;
  if (auto st = links.Upsert(ctx, tx, "item", change.CloudID, mark.LocalID, item->Version, gen); !st) {
    return Fail(st.error());
  }
  values base = baseFromRow("item", *f, std::nullopt);
  base["barcodes"] = barcodesJSON(codes);
  if (auto st = links.SetBase(ctx, tx, "item", change.CloudID, encode(base)); !st) return Fail(st.error());
  if (auto st = dropItemBarcodeLinks(ctx, tx, mark.LocalID, nullptr); !st) return Fail(st.error());
  // applyAnswer has already deleted the answered mark, so without this one nothing would be left
  // to carry the delete to the cloud.
  if (auto st = outbox.EnsureOpenMark(ctx, tx, "item", mark.LocalID, FormatRFC3339UTC(clock::Now())); !st) {
    return Fail(st.error());
  }
  logging::L().Infof("catalogpull: item {} was deleted on this till while its change was in flight; uploading the "
                     "delete",
                     change.CloudID);
  return true;
}

// A null kept drops every barcode link of the item. Otherwise its entries must have the form
// "item_barcode:" plus the cloud id, just as applyAnswer builds them.
Status runner::dropItemBarcodeLinks(const Context& ctx, db::Querier& tx, std::string_view item_id,
                                    const std::set<std::string>* kept) {
  auto list = links.ItemBarcodeLinks(ctx, tx, "item_barcode", item_id);
  if (!list) return Fail(list.error());
  for (const auto& l : *list) {
    if (kept && kept->contains("item_barcode:" + l.CloudID)) continue;
    if (auto st = links.Delete(ctx, tx, "item_barcode", l.CloudID); !st) return st;
  }
  return Ok();
}

// Compares by resolved key and not by the text sent, since one barcode can be written in more than
// one way. It depends on resolveBarcodes having run for the same rows; a code that failed to
// resolve protects nothing.
Status runner::dropLocalBarcodesNotIn(const Context& ctx, db::Querier& tx, std::string_view item_id,
                                      const std::vector<Row>& current) {
  std::set<std::string> keep;
  for (const Row& r : current) {
    if (r.Kind != "item_barcode" || r.Deleted) continue;
    auto f = decodeFields(r.Data);
    if (!f) continue;
    const json* code = f->get("barcode");
    if (!code || !code->is_string()) continue;
    auto it = barcodes.find(code->get<std::string>());
    if (it != barcodes.end() && !it->second.err) keep.insert(it->second.res.Key);
  }
  auto row = outbox.OutboxItemValues(ctx, tx, item_id);
  if (!row) return Fail(row.error());
  if (!row->found) return Ok();
  for (const auto& b : row->value.barcodes) {
    if (keep.contains(b.Key)) continue;
    // The empty variant id limits the delete to the item's own barcode. The base is changed along
    // with it, so the removal does not later look like an edit made on this till.
    if (auto d = cat.DeleteOwnedBarcodeTx(ctx, tx, b.Key, item_id, ""); !d) return Fail(d.error());
    if (auto st = dropBaseBarcode(ctx, tx, item_id, b.Key); !st) return st;
  }
  return Ok();
}

}  // namespace cv::catalogpull
