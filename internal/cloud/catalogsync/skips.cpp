// What the pull leaves alone: echoes of the till's own accepted changes,
// rows that would overwrite a till edit still waiting for upload, records
// the prune must keep, and the deletions a cloud row could only begin.
#include "internal/catalog/errors.h"
#include "internal/cloud/catalogsync/catalogpull_internal.h"
#include "internal/logging/logger.h"

namespace cv::catalogpull {

// Answers why a row is to be left alone, "echo" or "pending", or an empty string when nothing
// speaks against it. The echo test runs first; a failed look-up is an error, never a reason.
Result<std::string> runner::skip(const Context& ctx, db::Querier& tx, const Row& row, const std::string& cloud_id) {
  auto local = localID(ctx, tx, row.Kind, cloud_id);
  if (!local) return Fail(local.error());
  auto [id, linked] = *local;
  if (linked && !answering) {
    auto state = links.State(ctx, tx, row.Kind, cloud_id);
    if (!state) return Fail(state.error());
    if (state->found) {
      const auto& s = state->value;
      // An EchoVersion of 0 means none is recorded. For kinds with a base, a row older than the
      // link is an echo too: at link version 40, row 39 is skipped and row 40 is not. A resync
      // turns off this second test but not the first.
      if ((s.EchoVersion != 0 && s.EchoVersion == row.Version) ||
          (!resyncing && hasBase(row.Kind) && row.Version < s.Link.Version)) {
        return std::string("echo");
      }
    }
  }
  // Placed after the echo test, so forcing lifts only the checks for pending edits.
  if (forced) return std::string();
  // A waiting edit is known by the outbox mark on the local record, so an unlinked row has none. A
  // marked record holds back a deletion outright, but a live row only when the local values are
  // not found.
  if (hasBase(row.Kind)) {
    if (!linked) return std::string();
    auto marked = outbox.HasMark(ctx, tx, row.Kind, id);
    if (!marked) return Fail(marked.error());
    if (!*marked) return std::string();
    if (row.Deleted) return std::string("pending");
    auto values = readLocal(ctx, tx, row.Kind, id, std::nullopt);
    if (!values) return Fail(values.error());
    return values->found ? std::string() : std::string("pending");
  }
  // A barcode is judged by the mark of the item that owns it, so the owner is looked up first:
  // from the local id when linked, otherwise from the row's data.
  if (row.Kind != "item_barcode") return std::string();
  std::string item;
  if (linked) {
    if (auto place = parseBarcodeLocalID(id)) item = place->itemID;
  } else if (!row.Deleted) {
    auto f = decodeFields(row.Data);
    if (!f) return std::string();
    const json* variant = f->get("variant_cloud_id");
    // An absent, null or empty variant id counts as no variant. Any other value, even one of the
    // wrong type, ends the check without a skip.
    if (variant && !variant->is_null() && !(variant->is_string() && variant->get_ref<const std::string&>().empty())) {
      return std::string();
    }
    const json* owner = f->get("item_cloud_id");
    if (!owner || !owner->is_string()) return std::string();
    auto owner_id = canonicalID(owner->get_ref<const std::string&>());
    if (!owner_id) return std::string();
    auto l = links.LocalID(ctx, tx, "item", *owner_id);
    if (!l) return Fail(l.error());
    if (l->found) item = l->value;
  }
  // Still empty for an unlinked deletion, a local id that does not parse, or an owner the till has
  // no link for.
  if (item.empty()) return std::string();
  auto marked = outbox.HasMark(ctx, tx, "item", item);
  if (!marked) return Fail(marked.error());
  if (!*marked) return std::string();
  auto state = links.StateByLocal(ctx, tx, "item", item);
  if (!state) return Fail(state.error());
  if (!state->found) return std::string();
  auto base = parseBase(state->value.Base);
  if (!base) return std::string();
  auto values = readLocal(ctx, tx, "item", item, base);
  if (!values) return Fail(values.error());
  if (!values->found) return std::string();
  // The item's mark alone is not enough, as it may stem from another field. Only barcodes that
  // differ from the base hold the row back: base A with local A and B is pending, base A with
  // local A is not. A base without barcodes counts as an empty list.
  std::string base_keys = base->contains("barcodes") ? baseKeys(base->at("barcodes")) : keyList({});
  return keyList(values->barcodeKeys) != base_keys ? std::string("pending") : std::string();
}

// True keeps the record. A link at version 0 is kept without asking the outbox; a barcode is kept
// while its item has a mark.
Result<bool> runner::pruneExempt(const Context& ctx, db::Querier& tx, const cloud::CloudLink& link) {
  if (link.Version == 0) return true;
  if (hasBase(link.Entity)) return outbox.HasMark(ctx, tx, link.Entity, link.LocalID);
  if (link.Entity == "item_barcode") {
    auto place = parseBarcodeLocalID(link.LocalID);
    if (place && !place->itemID.empty()) return outbox.HasMark(ctx, tx, "item", place->itemID);
  }
  return false;
}

namespace {

// An option set the cloud deleted while items used it: deleted once none does.
Status retryRetiredSet(runner& r, const Context& ctx, db::Querier& tx, const cloud::CloudRetired& rec) {
  auto state = r.sets.OptionSetActive(ctx, tx, rec.LocalID);
  if (!state) return Fail(state.error());
  if (state->Found && !state->Active) {
    auto del = r.sets.DeleteOptionSetIfUnused(ctx, tx, rec.LocalID);
    // Returning before DropRetired keeps the retired record, so the set is tried again later. A
    // set that is missing or active again skips the deletion and only loses that record.
    if (!del && Is(del.error(), catalog::ErrOptionSetApplied)) return Ok();
    if (!del) return Fail(del.error());
    if (*del) {
      if (auto st = r.audit(ctx, tx, "option_set", rec.LocalID, {{"cloud_id", rec.CloudID}, {"retired", true}},
                            "deleted");
          !st) {
        return Fail(st.error());
      }
    }
  }
  return r.links.DropRetired(ctx, tx, "option_set", rec.LocalID);
}

// An item the cloud deleted while it lay in a basket: deleted once no basket
// holds it, unless the till revived it meanwhile or its history keeps it.
Status retryRetiredItem(runner& r, const Context& ctx, db::Querier& tx, const cloud::CloudRetired& rec) {
  auto item = r.cat.GetItem(ctx, tx, rec.LocalID);
  if (!item) return Fail(item.error());
  if (*item && !(*item)->IsActive) {
    if (r.opt.ItemInLiveBasket) {
      auto b = r.opt.ItemInLiveBasket(ctx, rec.LocalID);
      // Classed as an infrastructure error so that retryRetired returns it instead of logging it
      // and moving on.
      if (!b) return Fail(infraError(Wrap(b.error(), "live basket check")));
      if (*b) return Ok();
    }
    auto del = catalog::ItemDeleteRepo().DeleteUnusedItem(ctx, tx, rec.LocalID);
    if (!del) {
      const auto* in_use = As<catalog::ItemInUseError>(del.error());
      if (!in_use) return Fail(del.error());
      // Only an open basket keeps the retired record for another try. For any other reason control
      // falls through to DropRetired: the item stays and is not tried again.
      if (in_use->Reason == "open_basket") return Ok();
    } else if (!del->AlreadyDeleted) {
      json details = {{"cloud_id", rec.CloudID}, {"retired", true}};
      del->AddDetachedToAudit(details);
      if (auto st = r.audit(ctx, tx, "item", rec.LocalID, details, "deleted"); !st) return Fail(st.error());
    }
  }
  return r.links.DropRetired(ctx, tx, "item", rec.LocalID);
}

}  // namespace

Status runner::retryRetired(const Context& ctx, db::Querier& tx) {
  for (std::string_view entity : {"option_set", "item"}) {
    auto list = links.Retired(ctx, tx, entity);
    if (!list) return Fail(list.error());
    for (const auto& rec : *list) {
      // Each record gets its own savepoint, so deletion, audit entry and dropped retired record
      // stand or fall together, and one failing record does not undo the others.
      Status st = cat.WithSavepoint(ctx, tx, "cloud_pull_retired", [&] {
        return entity == "item" ? retryRetiredItem(*this, ctx, tx, rec) : retryRetiredSet(*this, ctx, tx, rec);
      });
      if (st) continue;
      if (isInfra(ctx, st.error())) return st;
      logging::L().Warnf("catalogpull: retired {} {} (cloud {}) not deleted, retried on the next commit: {}",
                         entity == "item" ? "item" : "option set", rec.LocalID, rec.CloudID, reason(st.error()));
    }
  }
  return Ok();
}

}  // namespace cv::catalogpull
