// The application of one cloud row inside the transaction the caller holds:
// its checks, its savepoint, its link, its refusal record and its audit row,
// and the deletion rule by kind.
#include <fmt/format.h>

#include "internal/audit/audit_repo.h"
#include "internal/base/text.h"
#include "internal/catalog/errors.h"
#include "internal/clock/clock.h"
#include "internal/cloud/catalogsync/catalogpull_internal.h"
#include "internal/db/storage_error.h"
#include "internal/db/uuid.h"
#include "internal/logging/logger.h"

namespace cv::catalogpull {

namespace {

// Empty marker types attached to errors as details. infraError and isNotReached work through them,
// so an error is classified by its tag and the message wording can change freely.
struct infraDetail {};
struct notReachedDetail {};

// A row of a kind outside this set is only counted as skipped by applyRow: it gets no link, no
// refusal record and no audit row.
const std::set<std::string, std::less<>> kKnownKinds = {"tax_code",     "category",       "modifier_group",
                                                        "option_set",   "item",           "item_variant",
                                                        "item_barcode"};

// Fields applied only when the row creates or first links its record: the
// till keeps its own values for them afterwards.
const std::vector<std::string>& createOnly(std::string_view kind) {
  // apply erases these keys for a linked record before applyKind and baseFromRow see the fields. A
  // row for a linked item that carries "color" therefore changes neither the till's colour nor,
  // through that row, its upload base.
  static const std::vector<std::string> item = {"unit",
                                                "color",
                                                "item_type",
                                                "stock_untracked",
                                                "sell_screen_hidden",
                                                "sell_screen_removed",
                                                "modifier_group_cloud_ids",
                                                "modifier_opt_out_cloud_ids",
                                                "option_set_cloud_ids"};
  static const std::vector<std::string> category = {"color", "sell_screen_hidden", "modifier_group_cloud_ids"};
  static const std::vector<std::string> none;
  return kind == "item" ? item : kind == "category" ? category : none;
}

// Gives the words used in the not-reached message. Kinds without an entry come back unchanged,
// which suits "item" and "category" but leaves "item_barcode" with its underscore.
std::string kindWords(std::string_view kind) {
  if (kind == "tax_code") return "tax code";
  if (kind == "option_set") return "option set";
  if (kind == "item_variant") return "variant";
  if (kind == "modifier_group") return "modifier group";
  return std::string(kind);
}

Status wrapped(Status st) {
  if (!st) return Fail(Wrap(st.error(), "catalogpull"));
  return Ok();
}

}  // namespace

// The original error is passed along as the cause, and the tag makes isInfra answer true whatever
// that cause is.
Error infraError(Error err) { return Errorw(err.message(), {err}).WithDetail(infraDetail{}); }
Error notReachedError(std::string msg) { return Error(std::move(msg)).WithDetail(notReachedDetail{}); }
bool isNotReached(const Error& err) { return As<notReachedDetail>(err) != nullptr; }

// An ended context makes every error count as infrastructure, even one the row itself caused, so a
// cancelled run never records a refusal against a row it did not finish judging.
bool isInfra(const Context& ctx, const Error& err) {
  return ctx.Done() || Is(err, ErrCanceled) || Is(err, ErrDeadlineExceeded) || db::IsStorageError(err) ||
         As<infraDetail>(err) != nullptr;
}

// DecodeRune moves i past one whole code point at a time, so the cut never splits a multi-byte
// character. The limit is 300 code points, not bytes; a shorter message is returned whole.
std::string reason(const Error& err) {
  const std::string& m = err.message();
  size_t i = 0;
  for (size_t n = 0; n < 300 && i < m.size(); ++n) DecodeRune(m, i);
  return m.substr(0, i);
}

// Both errors are handed over as causes when the context has ended, so a caller can test for the
// cancellation as well as for the error that surfaced first.
Error joined(const Context& ctx, const Error& err) {
  if (auto c = ctx.Err()) return Errorw(fmt::format("catalogpull: {}\n{}", err.message(), c->message()), {err, *c});
  return Wrap(err, "catalogpull");
}

// The runner keeps a plain pointer to the database and does not own it, so the database must
// outlive the runner.
runner::runner(db::DB& d, Options o)
    : db(&d), settings(d), items(d), codes(d), opt(std::move(o)) {}

// The flag tells whether a link exists. Without one, a new record takes its cloud id as its local
// id. A barcode gets an empty id instead, because its local id is a placement that is known only
// once it has been applied.
Result<std::pair<std::string, bool>> runner::localID(const Context& ctx, db::Querier& tx, std::string_view kind,
                                                     std::string_view cloud_id) {
  auto l = links.LocalID(ctx, tx, kind, cloud_id);
  if (!l) return Fail(l.error());
  if (l->found) return std::pair{l->value, true};
  return std::pair{kind == "item_barcode" ? std::string() : std::string(cloud_id), false};
}

// Unlike localID there is no fallback to the cloud id: a missing link becomes a not-reached error,
// which lets applyRow defer the row. The id is put in canonical form first so that letter case
// cannot cause a missed link.
Result<std::string> runner::resolve(const Context& ctx, db::Querier& tx, std::string_view kind, std::string_view text) {
  auto id = canonicalID(text);
  if (!id) return Fail(id.error());
  auto l = links.LocalID(ctx, tx, kind, *id);
  if (!l) return Fail(l.error());
  if (!l->found) return Fail(notReachedError(fmt::format("{} {} has not reached this till", kindWords(kind), *id)));
  return l->value;
}

// Keeps three cases apart: an absent key gives nothing, null gives an empty string, and a string
// gives the linked local id. An empty string in the row is not read as null; it goes to resolve
// and fails as an id.
Result<std::optional<std::string>> runner::refOf(const Context& ctx, db::Querier& tx, const fields& f,
                                                 std::string_view key, std::string_view kind) {
  const json* v = f.get(key);
  if (!v) return std::optional<std::string>();
  if (v->is_null()) return std::optional<std::string>("");
  if (!v->is_string()) return Fail(Error(fmt::format("{} must be a string", key)));
  auto id = resolve(ctx, tx, kind, v->get_ref<const std::string&>());
  if (!id) return Fail(id.error());
  return std::optional<std::string>(*id);
}

Result<std::optional<std::vector<std::string>>> runner::refList(const Context& ctx, db::Querier& tx,
                                                                const fields& f, std::string_view key,
                                                                std::string_view kind) {
  const json* v = f.get(key);
  using out_t = std::optional<std::vector<std::string>>;
  if (!v) return out_t();
  // Null is refused rather than read as an empty list. An actual empty list returns a present,
  // empty vector, which differs from the absent key above.
  if (v->is_null()) return Fail(Error(fmt::format("{} must be a list, not null", key)));
  if (!v->is_array()) return Fail(Error(fmt::format("{} must be a list of ids", key)));
  // All element types are checked before any id is resolved. A list holding an unreached id
  // followed by the number 7 is thus refused as malformed, not deferred as waiting for a
  // reference.
  for (const json& e : *v) {
    if (!e.is_string()) return Fail(Error(fmt::format("{} must be a list of ids", key)));
  }
  std::vector<std::string> ids;
  for (const json& e : *v) {
    auto id = resolve(ctx, tx, kind, e.get_ref<const std::string&>());
    // The key is added to the message while the original error stays as the cause, so that
    // isNotReached can still find its tag.
    if (!id) return Fail(Errorw(fmt::format("{}: {}", key, id.error().message()), {id.error()}));
    ids.push_back(*id);
  }
  return out_t(std::move(ids));
}

Status runner::recordRefusal(const Context& ctx, db::Querier& tx, std::string_view kind, std::string_view cloud_id,
                             int64_t version, const Error& err) {
  return wrapped(links.RecordFailure(ctx, tx, kind, cloud_id, version, reason(err)));
}

// The suffix ends the action name: an item with "deleted" gives "cloud_catalog_item_deleted". The
// entry is written through the caller's tx, so it stands or falls with the change it describes.
Status runner::audit(const Context& ctx, db::Querier& tx, std::string_view kind, std::string_view local_id,
                     const json& details, std::string_view suffix) {
  auto id = db::NewUUID();
  if (!id) return Fail(Wrap(id.error(), "catalogpull: audit"));
  std::string action = fmt::format("cloud_catalog_{}_{}", kind, suffix);
  std::string at = FormatRFC3339UTC(clock::Now());
  auto st = audit::AuditRepo().InsertAudit(ctx, tx,
                                           {.ActorID = "system",
                                            .EntityType = kind,
                                            .EntityID = local_id,
                                            .Action = action,
                                            .CreatedAt = at,
                                            .ID = *id},
                                           details);
  if (!st) return Fail(Wrap(st.error(), "catalogpull: audit"));
  return Ok();
}

// True means the row failed on its first try and should be offered again with second set; nothing
// has been counted or recorded for it yet. False means the row is settled, whether applied,
// skipped, deferred or refused. An error stops the run.
Result<bool> runner::applyRow(const Context& ctx, db::Querier& tx, int64_t gen, PullResult& res, bool second,
                              const Row& row) {
  if (!kKnownKinds.contains(row.Kind)) {
    ++res.Skipped;
    return false;
  }
  auto canon = canonicalID(row.CloudID);
  // With no canonical id there is nothing to link or touch, so the refusal is filed under the
  // shortened id from shownID.
  if (!canon) {
    ++res.Refused;
    if (auto st = recordRefusal(ctx, tx, row.Kind, shownID(row.CloudID), row.Version, canon.error()); !st) {
      return Fail(st.error());
    }
    return false;
  }
  const std::string& id = *canon;
  // A newer version makes an older deferred one of the same record pointless. If version 4 is
  // waiting and version 6 arrives, 4 is counted as refused and dropped, whatever then happens to
  // 6. An equal version stays. In the last pass the list is left alone, and no row is added to it
  // either.
  if (!lastPass) {
    std::vector<deferredRow> kept;
    for (auto& d : deferred) {
      if (d.row.Kind == row.Kind && canonicalID(d.row.CloudID).value_or("") == id && d.row.Version < row.Version) {
        ++res.Refused;
        logging::L().Warnf("catalogpull: {} {} version {} refused, the till keeps its previous version: {}",
                           d.row.Kind, id, d.row.Version, reason(d.err));
        continue;
      }
      kept.push_back(std::move(d));
    }
    deferred = std::move(kept);
  }
  auto passed = skip(ctx, tx, row, id);
  if (!passed) return Fail(joined(ctx, passed.error()));
  // An empty answer means the row should be applied. Otherwise the row is left alone, but its link
  // is still touched with the current generation, as it would be had the row been applied.
  if (!passed->empty()) {
    ++(*passed == "echo" ? res.Echoes : res.Pending);
    if (auto st = wrapped(links.Touch(ctx, tx, row.Kind, id, gen)); !st) return Fail(st.error());
    return false;
  }
  std::vector<replacedPhoto> got;
  // The savepoint undoes a failed row's partial writes while the caller's transaction and the rows
  // before it carry on. Replaced photos are collected in got and join the run's list only after
  // success, so a rolled-back row never lists a photo.
  Status st = cat.WithSavepoint(ctx, tx, "cloud_pull_row", [&]() -> Status {
    auto r = apply(ctx, tx, gen, row, id);
    if (!r) return Fail(r.error());
    got = std::move(*r);
    return Ok();
  });
  if (st) {
    ++res.Applied;
    res.Changed = true;
    for (auto& p : got) photos.push_back(std::move(p));
    return false;
  }
  // This test must come before the refusal handling, or a storage failure would be written down as
  // the row's own fault.
  if (isInfra(ctx, st.error())) return Fail(joined(ctx, st.error()));
  if (!second) return true;
  // Only a missing reference is worth waiting for; other errors are final. A deferred row is not
  // counted as refused, yet the failure is recorded below in both cases, and a later successful
  // apply clears it.
  if (!lastPass && isNotReached(st.error())) {
    deferred.push_back({row, st.error()});
  } else {
    ++res.Refused;
    logging::L().Warnf("catalogpull: {} {} version {} refused, the till keeps its previous version: {}", row.Kind, id,
                       row.Version, reason(st.error()));
  }
  if (auto rec = recordRefusal(ctx, tx, row.Kind, id, row.Version, st.error()); !rec) return Fail(rec.error());
  if (auto t = wrapped(links.Touch(ctx, tx, row.Kind, id, gen)); !t) return Fail(t.error());
  return false;
}

Result<std::vector<replacedPhoto>> runner::apply(const Context& ctx, db::Querier& tx, int64_t gen, const Row& row,
                                                 const std::string& cloud_id) {
  auto local = localID(ctx, tx, row.Kind, cloud_id);
  if (!local) return Fail(local.error());
  auto [id, linked] = *local;
  // Deletion is handled before decoding, so a deleted row's data is never read and cannot cause a
  // refusal.
  if (row.Deleted) {
    if (auto st = tombstone(ctx, tx, row.Kind, cloud_id, row.Version, id); !st) return Fail(st.error());
    return std::vector<replacedPhoto>{};
  }
  auto f = decodeFields(row.Data);
  if (!f) return Fail(f.error());
  bool adopted = false;
  // Adoption swaps in the seeded record's id before anything is written, so both applyKind and the
  // new link use that record.
  if (!linked && row.Kind == "tax_code") {
    auto a = adoptSeedTaxCode(ctx, tx, id, *f);
    if (!a) return Fail(a.error());
    std::tie(id, adopted) = *a;
  }
  // The state of the SKU is noted before keys are erased below: a pending local change may remove
  // "sku" from f, and settleSeededSKU needs to know what the row itself said.
  const json* sku = f->get("sku");
  bool had_sku = sku != nullptr;
  bool sku_blank = sku && (sku->is_null() || (sku->is_string() && sku->get_ref<const std::string&>().empty()));
  std::optional<values> old_base;
  if (hasBase(row.Kind) && linked) {
    auto state = links.State(ctx, tx, row.Kind, cloud_id);
    if (!state) return Fail(state.error());
    if (state->found) {
      old_base = parseBase(state->value.Base);
      // Fields with a pending local change are dropped from the row so that it does not overwrite
      // them. A forced run keeps them in, but the old base is still read for baseFromRow.
      if (!forced) {
        auto pending = pendingFields(ctx, tx, row.Kind, id, state->value);
        if (!pending) return Fail(pending.error());
        for (const auto& k : *pending) f->erase(k);
      }
    }
  }
  if (linked) {
    for (const auto& k : createOnly(row.Kind)) f->erase(k);
  }
  auto done = applyKind(ctx, tx, row.Kind, id, cloud_id, *f);
  if (!done) return Fail(done.error());
  std::vector<replacedPhoto> got;
  if (!done->clearedImage.empty()) got.push_back({id, done->clearedImage});
  // A barcode's id becomes its new placement here, ahead of the link and audit writes that store
  // it.
  if (row.Kind == "item_barcode") id = done->localID;
  if (auto st = links.Upsert(ctx, tx, row.Kind, cloud_id, id, row.Version, gen); !st) return Fail(st.error());
  if (hasBase(row.Kind)) {
    // By now f has lost its pending and create-only keys, so old_base is what can still supply
    // their earlier values.
    values base = baseFromRow(row.Kind, *f, old_base);
    if (row.Kind == "item") {
      if (auto st = keptSKUBase(ctx, tx, id, *f, base); !st) return Fail(st.error());
      settleSeededSKU(base, had_sku, sku_blank);
    }
    if (auto st = links.SetBase(ctx, tx, row.Kind, cloud_id, encode(base)); !st) return Fail(st.error());
  }
  if (auto st = links.ClearFailure(ctx, tx, row.Kind, cloud_id); !st) return Fail(st.error());
  json details = {{"cloud_id", cloud_id}, {"version", row.Version}, {"created", done->created},
                  {"changed", done->changed}};
  if (adopted) details["adopted_seed"] = true;
  if (auto st = audit(ctx, tx, row.Kind, id, details, "saved"); !st) return Fail(st.error());
  return got;
}

// A record that is already gone is not an error: the link and any failure record are still
// removed, and only the audit row is left out.
Status runner::tombstone(const Context& ctx, db::Querier& tx, std::string_view kind, std::string_view cloud_id,
                         int64_t version, const std::string& local_id) {
  json details = {{"cloud_id", cloud_id}, {"version", version}};
  std::string outcome;
  if (kind == "item") {
    bool in_basket = false;
    if (opt.ItemInLiveBasket && !local_id.empty()) {
      auto b = opt.ItemInLiveBasket(ctx, local_id);
      // A failed basket check says nothing about the row, so it is marked as infrastructure and
      // stops the run instead of refusing the deletion.
      if (!b) return Fail(infraError(Wrap(b.error(), "live basket check")));
      in_basket = *b;
    }
    bool deactivate = in_basket;
    if (!in_basket) {
      auto del = catalog::ItemDeleteRepo().DeleteUnusedItem(ctx, tx, local_id);
      if (del && !del->AlreadyDeleted) {
        outcome = "deleted";
        del->AddDetachedToAudit(details);
      } else if (!del) {
        // An item in use is deactivated instead of deleted; any other error refuses the row. The
        // "open_basket" reason also sets in_basket, so the item is queued for another delete even
        // when the live basket check did not report it.
        const auto* in_use = As<catalog::ItemInUseError>(del.error());
        if (!in_use) return Fail(del.error());
        deactivate = true;
        in_basket = in_use->Reason == "open_basket";
      }
    }
    if (deactivate) {
      auto st = cat.DeactivateItem(ctx, tx, local_id);
      if (st) {
        outcome = "deactivated";
      } else if (!Is(st.error(), catalog::ErrItemNotFound)) {
        return Fail(st.error());
      }
      // Only a basket holds the item back for now: its delete is tried
      // again at the next commit.
      if (in_basket) {
        if (auto r = links.RecordRetired(ctx, tx, "item", local_id, cloud_id); !r) return Fail(r.error());
      }
    }
  } else if (kind == "category") {
    auto del = cats.DeleteCategoryMoving(ctx, tx, local_id, "");
    if (del && !del->AlreadyDeleted) {
      outcome = "deleted";
    } else if (!del && !Is(del.error(), catalog::ErrCategoryNotFound)) {
      return Fail(del.error());
    }
  } else if (kind == "tax_code") {
    // Tax codes are switched off, never deleted. An unknown one leaves the outcome empty.
    catalog::TaxCodeSave req{.ID = local_id, .Active = false};
    auto r = cat.SaveTaxCode(ctx, tx, {}, req);
    if (r) {
      outcome = "deactivated";
    } else if (!Is(r.error(), catalog::ErrTaxCodeNotFound)) {
      return Fail(r.error());
    }
  } else if (kind == "option_set") {
    auto del = sets.DeleteOptionSetIfUnused(ctx, tx, local_id);
    // A set still applied to items is retired and remembered for a later delete. When the delete
    // goes through, or finds nothing to delete, any such reminder is dropped.
    if (!del && Is(del.error(), catalog::ErrOptionSetApplied)) {
      if (auto st = sets.RetireOptionSet(ctx, tx, local_id); !st) return Fail(st.error());
      if (auto st = links.RecordRetired(ctx, tx, "option_set", local_id, cloud_id); !st) return Fail(st.error());
      outcome = "deactivated";
    } else if (!del) {
      return Fail(del.error());
    } else {
      if (*del) outcome = "deleted";
      if (auto st = links.DropRetired(ctx, tx, "option_set", local_id); !st) return Fail(st.error());
    }
  } else if (kind == "item_variant") {
    auto r = cat.DeactivateVariantIfActive(ctx, tx, local_id);
    if (!r) return Fail(r.error());
    if (*r) outcome = "deactivated";
  } else if (kind == "modifier_group") {
    auto r = mods.DeleteGroupIfExists(ctx, tx, local_id);
    if (!r) return Fail(r.error());
    if (*r) outcome = "deleted";
  } else if (kind == "item_barcode") {
    auto r = removeBarcode(ctx, tx, cloud_id, local_id);
    if (!r) return Fail(r.error());
    if (*r) outcome = "deleted";
  }
  // Reached only when the branch above succeeded, so a refused deletion keeps its link and the
  // record stays known to the till.
  if (auto st = links.Delete(ctx, tx, kind, cloud_id); !st) return Fail(st.error());
  if (auto st = links.ClearFailure(ctx, tx, kind, cloud_id); !st) return Fail(st.error());
  // A repeated deletion changes nothing locally, so it adds no second audit row.
  if (outcome.empty()) return Ok();
  return audit(ctx, tx, kind, local_id, details, outcome);
}

Result<std::pair<std::string, bool>> runner::adoptSeedTaxCode(const Context& ctx, db::Querier& tx,
                                                              const std::string& id, const fields& f) {
  auto name = f.requiredStr("name");
  // A missing or malformed name only rules out adoption; it is not reported here, and the row goes
  // on to applyKind under its own id.
  if (!name || !*name) return std::pair{id, false};
  auto seed = links.AdoptableSeedTaxCode(ctx, tx, "tax_code", TrimSpace(**name));
  if (!seed) return Fail(seed.error());
  if (!seed->found) return std::pair{id, false};
  return std::pair{seed->value, true};
}

}  // namespace cv::catalogpull
