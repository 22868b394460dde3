// The push of the till's own catalogue edits: open outbox marks sealed into
// changes against their upload bases, posted in batches, and the cloud's
// answers applied in one suppressed transaction per batch. A sealed change
// the cloud never settles is set aside after a bounded number of posts, so
// it never holds its row's later edits back for ever.
#include <fmt/format.h>

#include "internal/base/time.h"
#include "internal/clock/clock.h"
#include "internal/cloud/catalogsync/catalogpull_internal.h"
#include "internal/db/uuid.h"
#include "internal/logging/logger.h"

namespace cv::catalogpull {

namespace {

using namespace std::chrono_literals;

std::string now() { return FormatRFC3339UTC(clock::Now()); }

}  // namespace

// An edit counts as stale once it is more than 720 hours, or 30 days, old. A time that does not
// parse counts as fresh.
bool isStale(std::string_view created_at) {
  auto t = ParseRFC3339(created_at);
  return t && clock::Now() - t->time > 720h;
}

// Returns how many marks were sealed, those of referenced rows included, so 0 can mean that the
// mark was dropped or left open for a later pass. Every write goes through the caller's
// transaction, which keeps a new link and the change that names it together.
Result<int> runner::sealMark(const Context& ctx, db::Querier& tx, int64_t gen, int depth,
                             const cloud::OutboxMark& mark) {
  const std::string& kind = mark.Entity;
  if (!hasBase(kind)) {
    if (auto st = outbox.DeleteMark(ctx, tx, mark.ID); !st) return Fail(st.error());
    return 0;
  }
  // One sealed change per row at a time: a later edit stays open until the first is settled,
  // because the answer may move the base that the edit is compared with.
  auto in_flight = outbox.HasSealedMark(ctx, tx, kind, mark.LocalID);
  if (!in_flight) return Fail(in_flight.error());
  if (*in_flight) return 0;
  auto state = links.StateByLocal(ctx, tx, kind, mark.LocalID);
  if (!state) return Fail(state.error());
  bool linked = state->found;
  const cloud::CloudLinkState& link = state->value;
  std::optional<values> base = linked ? parseBase(link.Base) : std::nullopt;
  auto local = readLocal(ctx, tx, kind, mark.LocalID, base);
  if (!local) return Fail(local.error());
  int sealed = 0;
  // Unresolved references are sealed ahead of this row. An item in a new category seals the
  // category's create first, and the link written there supplies the cloud ID that the item's
  // change has to carry.
  if (!local->unresolved.empty()) {
    // Bounds the recursion. At the limit the mark is left open and nothing is written for it.
    if (depth >= kMaxSealDepth - 1) return 0;
    for (const ref& r : local->unresolved) {
      if (auto st = outbox.EnsureOpenMark(ctx, tx, r.kind, r.localID, mark.CreatedAt); !st) return Fail(st.error());
      auto dep = outbox.OpenMarkFor(ctx, tx, r.kind, r.localID);
      if (!dep) return Fail(dep.error());
      if (!dep->found) continue;
      auto n = sealMark(ctx, tx, gen, depth + 1, dep->value);
      if (!n) return Fail(n.error());
      sealed += *n;
    }
    // Read again because sealing the references may have written their links. If one is still
    // unresolved, this mark stays open, but the references already sealed are counted.
    local = readLocal(ctx, tx, kind, mark.LocalID, base);
    if (!local) return Fail(local.error());
    if (!local->unresolved.empty()) return sealed;
  }
  Change c{.Kind = kind, .CreatedAt = mark.CreatedAt};
  // For a mark with nothing to send. The count still covers references sealed on the way here.
  auto drop = [&]() -> Result<int> {
    if (auto st = outbox.DeleteMark(ctx, tx, mark.ID); !st) return Fail(st.error());
    return sealed;
  };
  if (!local->found) {
    // A row made and deleted between pushes has no link, so there is nothing to tell the cloud.
    if (!linked) return drop();
    c.CloudID = link.Link.CloudID;
    if (kind != "item" && link.Link.Version != 0 && base && base->contains("active") &&
        norm(base->at("active")) != "false") {
      // A category or tax code the till deleted is retired in the cloud, never deleted.
      c.Op = "update";
      c.ChangedFields = {"active"};
      c.Before["active"] = base->at("active");
      c.After["active"] = "false";
    } else if (kind == "item" && link.Link.Version != 0 && base) {
      c.Op = "delete";
      // Net quantity and its unit go into the delete as a pair: with a value but no unit in the
      // base, neither is sent.
      bool both_nq = base->contains("net_quantity_value") && base->contains("net_quantity_unit");
      for (const auto& f : uploadFields(kind)) {
        if (!base->contains(f)) continue;
        if ((f == "net_quantity_value" || f == "net_quantity_unit") && !both_nq) continue;
        // A seeded SKU did not come from a pulled row, so it is not claimed as the cloud's earlier
        // value.
        if (f == "sku" && base->contains("sku_seeded")) continue;
        c.Before[f] = beforeValue(f, base->at(f));
      }
    } else {
      // Version 0 marks a link written here for a create that has not been confirmed. It goes with
      // its row, while a link with a real version is kept even though the mark is dropped.
      if (linked && link.Link.Version == 0) {
        if (auto st = links.Delete(ctx, tx, kind, link.Link.CloudID); !st) return Fail(st.error());
      }
      return drop();
    }
  } else if (!linked || (link.Link.Version == 0 && !base)) {
    // Covers both a row without a link and one whose version 0 link has no base. The second reuses
    // the cloud ID in its link, so the row does not get a second identity.
    c.Op = "create";
    if (linked) {
      c.CloudID = link.Link.CloudID;
    } else {
      auto id = db::NewUUID();
      if (!id) return Fail(id.error());
      c.CloudID = *id;
      // The link is written before the change is sealed, so that a row waiting on this one finds
      // the cloud ID when it is read again.
      if (auto st = links.Upsert(ctx, tx, kind, c.CloudID, mark.LocalID, 0, gen); !st) return Fail(st.error());
    }
    for (const auto& f : uploadFields(kind)) {
      if (f == "barcodes" && local->barcodeKeys.empty()) continue;
      c.ChangedFields.push_back(f);
      c.After[f] = local->vals[f];
    }
  } else if (!base) {
    return sealed;  // the base comes with the next pull
  } else {
    auto changed = changedFields(kind, *base, *local);
    // An edit undone before the push, such as Tea to Chai and back to Tea, leaves no difference
    // from the base and is dropped.
    if (changed.empty()) return drop();
    // While the base's SKU is seeded, an edit that touches the SKU waits as a whole, its other
    // changed fields included. The mark stays open.
    if (base->contains("sku_seeded") && std::find(changed.begin(), changed.end(), "sku") != changed.end()) {
      return sealed;
    }
    c.Op = "update";
    c.CloudID = link.Link.CloudID;
    // Just the differing fields travel: renaming Tea at 300 to Chai sends name before and after,
    // and no price.
    c.ChangedFields = changed;
    for (const auto& f : changed) {
      c.Before[f] = beforeValue(f, base->at(f));
      c.After[f] = local->vals[f];
    }
  }
  c.Stale = isStale(mark.CreatedAt);
  auto id = db::NewUUID();
  if (!id) return Fail(id.error());
  // The ID becomes part of the sealed body, so each repeat of the post carries the same one.
  c.ChangeID = *id;
  std::string body = encodeChange(c);
  auto ok = outbox.Seal(ctx, tx, mark.ID, c.ChangeID, body, now());
  if (!ok) return Fail(ok.error());
  return sealed + (*ok ? 1 : 0);
}

// Seals open marks in ID order within one transaction until about room of them are sealed or none
// are left. An error returns before the commit.
Result<int> runner::sealOpen(const Context& ctx, int64_t gen, int room) {
  auto t = db->Begin(ctx);
  if (!t) return Fail(Wrap(t.error(), "catalogpull: seal: begin"));
  int sealed = 0;
  for (int64_t after = 0; sealed < room;) {
    auto marks = outbox.OpenMarks(ctx, *t, after, room);
    if (!marks) return Fail(marks.error());
    if (marks->empty()) break;
    for (const auto& m : *marks) {
      // Moved on before the checks below, so that marks skipped or left open are not read again
      // and the loop ends.
      after = m.ID;
      // A mark sealed as another's dependency in this pass is no longer open.
      auto still = outbox.OpenMarkFor(ctx, *t, m.Entity, m.LocalID);
      if (!still) return Fail(still.error());
      // Rows in reminted had their create refused during this push. They are passed over here and
      // go up under a new cloud ID in a later push.
      if (!still->found || still->value.ID != m.ID || reminted.contains({m.Entity, m.LocalID})) continue;
      auto n = sealMark(ctx, *t, gen, 0, m);
      if (!n) return Fail(n.error());
      sealed += *n;
      // One mark may seal several through its references, so the total can pass room. nextBatch
      // cuts the batch to kBatch and the rest stay sealed for the next round.
      if (sealed >= room) break;
    }
  }
  if (auto st = t->Commit(); !st) return Fail(Wrap(st.error(), "catalogpull: seal: commit"));
  return sealed;
}

Result<std::vector<cloud::OutboxMark>> runner::nextBatch(const Context& ctx, int64_t gen,
                                                         const std::set<int64_t>& posted) {
  auto unsent = [&]() -> Result<std::vector<cloud::OutboxMark>> {
    // Marks posted earlier in this push may still be sealed. Reading that many more keeps them
    // from crowding out unsent ones: with 3 posted, kBatch + 3 are read and up to kBatch kept.
    auto marks = outbox.SealedMarks(ctx, *db, kBatch + static_cast<int>(posted.size()));
    if (!marks) return Fail(marks.error());
    std::vector<cloud::OutboxMark> out;
    for (auto& m : *marks) {
      if (!posted.contains(m.ID) && out.size() < static_cast<size_t>(kBatch)) out.push_back(std::move(m));
    }
    return out;
  };
  auto batch = unsent();
  if (!batch || batch->size() == static_cast<size_t>(kBatch)) return batch;
  // Changes already sealed go first, and open marks fill just the space that is left. The list is
  // then read again rather than appended to, so its order comes from SealedMarks.
  if (auto n = sealOpen(ctx, gen, kBatch - static_cast<int>(batch->size())); !n) return Fail(n.error());
  return unsent();
}

namespace {

// A sealed mark the cloud will not settle: dropped, its refusal kept for the
// failure report, and its base forgotten so that the cloud's row sets it again.
Status setAside(runner& r, const Context& ctx, db::Querier& tx, const cloud::OutboxMark& m, const std::string& why) {
  auto change = decodeChange(m.Body);
  auto state = r.links.StateByLocal(ctx, tx, m.Entity, m.LocalID);
  if (!state) return Fail(state.error());
  // An unreadable body gives no cloud ID, so the link's is used. With neither, the mark is dropped
  // and no failure is recorded.
  std::string cloud_id = change ? change->CloudID : state->found ? state->value.Link.CloudID : "";
  int64_t version = state->found ? state->value.Link.Version : 0;
  logging::L().Warnf("catalogpull: {} {} change set aside: {}", m.Entity, m.LocalID, why);
  if (auto st = r.outbox.DeleteMark(ctx, tx, m.ID); !st) return st;
  if (cloud_id.empty()) return Ok();
  if (auto st = r.links.RecordFailure(ctx, tx, m.Entity, cloud_id, version, why); !st) return st;
  // Without a link, or with one at version 0, there is no confirmed row whose base would need
  // forgetting.
  if (!state->found || state->value.Link.Version == 0) return Ok();
  if (auto st = r.links.SetBase(ctx, tx, m.Entity, state->value.Link.CloudID, ""); !st) return st;
  return r.links.SetEcho(ctx, tx, m.Entity, state->value.Link.CloudID, 0);
}

}  // namespace

Status runner::setAsideStuck(const Context& ctx, PushResult& res) {
  std::string before = FormatRFC3339UTC(clock::Now() - std::chrono::hours(24 * kMaxSealedDays));
  // Read first: most pushes find nothing stuck and need no write.
  auto any = outbox.StuckMarks(ctx, *db, kMaxTries, before, 1);
  if (!any) return Fail(any.error());
  if (any->empty()) return Ok();
  auto t = db->Begin(ctx);
  if (!t) return Fail(Wrap(t.error(), "catalogpull: set aside: begin"));
  for (;;) {
    // setAside deletes each mark it is given, so the next read returns others and the loop ends
    // when none are left.
    auto stuck = outbox.StuckMarks(ctx, *t, kMaxTries, before, 100);
    if (!stuck) return Fail(stuck.error());
    if (stuck->empty()) break;
    for (const auto& m : *stuck) {
      std::string code = m.LastCode.empty() ? "none" : m.LastCode;
      // Tries are tested first, so a mark over both limits is reported by its number of posts.
      std::string why = m.Posts >= kMaxTries
                            ? fmt::format("not accepted by the cloud after {} tries (last code: {})", m.Posts, code)
                            : fmt::format("not accepted by the cloud within {} days (last code: {})", kMaxSealedDays,
                                          code);
      if (auto st = setAside(*this, ctx, *t, m, why); !st) return st;
      ++res.SetAside;
    }
  }
  if (auto st = t->Commit(); !st) return Fail(Wrap(st.error(), "catalogpull: set aside: commit"));
  return Ok();
}

// Repairs the outbox and the bases first, then seals and posts batch by batch. A stop from the
// cloud returns Ok with StopStatus and StopCode set; other failures are returned as errors.
Status Push(const Context& ctx, db::DB& db, const Poster& post, const Options& opt, PushResult& out) {
  runner r(db, opt);
  auto cleared = r.outbox.ClearStaleSuppress(ctx, db);
  if (!cleared) return Fail(cleared.error());
  if (*cleared) {
    logging::L().Warnf("catalogpull: removed a committed outbox suppression flag; till edits since were not marked "
                       "for upload");
  }
  // Has to come before any sealing, which compares rows with these bases.
  if (auto st = seedBasesIfUpgrading(ctx, db); !st) return st;
  auto gen = loadGen(ctx, db, r.settings);
  if (!gen) return Fail(gen.error());
  struct waiting {
    runner& r;
    PushResult& out;
    // Runs on every return from here on, errors and stops included. The fresh Context lets the
    // count work after the caller's has been cancelled.
    ~waiting() {
      if (auto c = r.outbox.Counts(Context(), *r.db)) out.Waiting = c->open + c->sealed;
    }
  } count{r, out};
  if (auto st = r.setAsideStuck(ctx, out); !st) return st;
  // Holds each mark to one post per push, so a change that is refused again and again uses up its
  // tries over several pushes.
  std::set<int64_t> posted;
  for (int n = 0; n < kMaxPosts; ++n) {
    if (auto e = ctx.Err()) return Fail(*e);
    auto batch = r.nextBatch(ctx, *gen, posted);
    if (!batch) return Fail(batch.error());
    if (batch->empty()) break;
    std::vector<cloud::OutboxMark> marks;
    std::vector<Change> changes;
    {
      // The post is counted and committed before it is made, so a post whose answer is lost still
      // uses up a try.
      auto t = db.Begin(ctx);
      if (!t) return Fail(t.error());
      for (const auto& m : *batch) {
        auto c = decodeChange(m.Body);
        if (!c) {
          // A body no post could carry: set aside now rather than block the batch.
          auto why = fmt::format("catalogpull: sealed change {} unreadable: {}", m.ID, c.error().message());
          if (auto st = setAside(r, ctx, *t, m, why); !st) return st;
          ++out.SetAside;
          continue;
        }
        // Age is checked again for each post, in the copy that is sent. A change sealed on day 29
        // and sent again on day 31 then goes up as stale.
        if (!c->Stale && isStale(c->CreatedAt)) c->Stale = true;
        if (auto st = r.outbox.CountPost(ctx, *t, m.ID); !st) return st;
        marks.push_back(m);
        changes.push_back(std::move(*c));
      }
      if (auto st = t->Commit(); !st) return st;
    }
    // The whole batch was unreadable and its marks are gone, so the next round finds different
    // ones.
    if (changes.empty()) continue;
    out.Sent += static_cast<int64_t>(changes.size());
    for (const auto& m : marks) posted.insert(m.ID);
    auto answers = post(ctx, changes);
    if (!answers) {
      if (const StopError* stop = AsStop(answers.error())) {
        out.StopStatus = stop->Status;
        out.StopCode = stop->Code;
        return Ok();
      }
      return Fail(answers.error());
    }
    auto moved = r.applyAnswers(ctx, marks, *answers, *gen, out);
    if (!moved) return Fail(moved.error());
    // Run again after the answers, so that a change refused on its last try is given up in this
    // push and not in the next.
    if (auto st = r.setAsideStuck(ctx, out); !st) return st;
    if (!*moved) break;
  }
  return Ok();
}

}  // namespace cv::catalogpull
