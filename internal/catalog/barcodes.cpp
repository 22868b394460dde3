// Scan codes: matching against the enabled symbologies, the one-owner rule
// over both code tables, the writes and the reads.
#include "internal/catalog/barcodes.h"

#include <set>

#include "internal/base/text.h"
#include "internal/catalog/catalog_internal.h"
#include "internal/catalog/catalog_repo.h"
#include "internal/catalog/errors.h"
#include "internal/db/errors.h"
#include "internal/db/sql_reads.h"
#include "internal/db/storage_error.h"

namespace cv::catalog {

namespace {

// The owner a write names: the variant when one is named, else the item. Table
// and column names come from this closed pair only.
struct ownerTable {
  bool variant = false;
  // A view, not a copy: the string behind it must outlive this object. The uses here hold to that
  // because the ids belong to the caller's arguments.
  std::string_view id;
  std::string_view table() const { return variant ? "variant_barcodes" : "item_barcodes"; }
  std::string_view column() const { return variant ? "variant_id" : "item_id"; }
  std::string_view phrase() const { return variant ? "a variant" : "an item"; }
  // These words double as the target types that ensureBarcodeAvailable accepts, so the two must
  // change together; phrase serves only the limit message.
  std::string_view kind() const { return variant ? "variant" : "item"; }
};

std::string upperASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

Error tooManyBarcodes(std::string_view owner) {
  return Errorf("{} can have at most {} barcodes", owner, kMaxBarcodesPerOwner);
}

Error noSymbology(std::string_view code, const BarcodeMatch& m) {
  return Errorw(fmt::format("{}: {} (enabled: {})", ErrNoEnabledSymbology.message(), Quote(code), joinEnabled(m)),
                {ErrNoEnabledSymbology});
}

// The owner's other codes: the limit applies to them, so an owner already at
// the limit may still rewrite one of its own.
Result<int64_t> countOtherCodes(const Context& ctx, db::Querier& q, const ownerTable& o, std::string_view key) {
  // Callers refuse when this count reaches the limit N. An owner with N codes, this one among
  // them, counts N - 1 and passes; for a code it does not hold yet it counts N and is refused.
  auto sql = fmt::format("SELECT COUNT(*) FROM {} WHERE {} = ? AND barcode <> ?", o.table(), o.column());
  return q.QueryRow(ctx, sql, o.id, key).Get<int64_t>();
}

// Leaves the row of key alone, because the upsert that follows sets its flag. The last condition
// keeps rows that are not primary from being rewritten, and an owner without other primaries is no
// error: zero rows change.
Status demoteOtherPrimaries(const Context& ctx, db::Querier& q, const ownerTable& o, std::string_view key) {
  auto sql = fmt::format("UPDATE {} SET is_primary = 0 WHERE {} = ? AND barcode <> ? AND is_primary = 1", o.table(),
                         o.column());
  if (auto r = q.Exec(ctx, sql, o.id, key); !r) return Fail(r.error());
  return Ok();
}

// Inserts the code, or on the owner's own row rewrites type and primary flag;
// answers the rows written (0 when another owner's row is in the way).
Result<int64_t> upsertCode(const Context& ctx, db::Querier& q, const ownerTable& o, std::string_view key,
                           std::string_view type, bool primary) {
  // The WHERE compares the stored owner with the one being written: on a mismatch the update is
  // skipped and the statement succeeds with zero rows instead of failing. The owner column is not
  // in the SET list, so a code never moves to another owner here.
  auto sql = fmt::format(
      "INSERT INTO {0} (barcode, {1}, barcode_type, is_primary) VALUES (?, ?, ?, ?) "
      "ON CONFLICT(barcode) DO UPDATE SET barcode_type = excluded.barcode_type, is_primary = excluded.is_primary "
      "WHERE {0}.{1} = excluded.{1}",
      o.table(), o.column());
  auto r = q.Exec(ctx, sql, key, o.id, type, primary);
  if (!r) return Fail(r.error());
  return r->rows_affected;
}

// Reads the rows to the end, with scan filling a fresh T for each. An error drops what was
// gathered, so callers never get a partial list; no rows give an empty vector.
template <class T>
Result<std::vector<T>> collect(db::Rows& rows, const std::function<Status(db::Rows&, T&)>& scan) {
  std::vector<T> out;
  while (rows.Next()) {
    T v;
    if (auto st = scan(rows, v); !st) return Fail(st.error());
    out.push_back(std::move(v));
  }
  if (auto st = rows.Err(); !st) return Fail(st.error());
  return out;
}

}  // namespace

// --- Matching and normalising -----------------------------------------------

BarcodeMatch matchBarcode(const Context& ctx, db::Querier& q, const settings::SettingsRepo& settings,
                          std::string_view code) {
  // A failed settings read leaves the default list beside its error, so a
  // scan goes on; the caller decides whether the failure matters.
  auto enabled = settings.EnabledBarcodeSymbologies(ctx, q);
  // The list in enabled is filled in either case, so callers may dereference it without a check.
  // decoded is empty when nothing matched and must be tested before use.
  BarcodeMatch m;
  m.enabled = enabled.ids
                  ? enabled.ids
                  : std::make_shared<const std::vector<std::string>>(settings::DefaultEnabledBarcodeSymbologyIDs());
  m.settings_err = enabled.err;
  m.decoded = barcode::Shared().Match(*m.enabled, code);
  return m;
}

std::string joinEnabled(const BarcodeMatch& m) {
  std::string out;
  for (const auto& id : *m.enabled) {
    if (!out.empty()) out += ", ";
    out += id;
  }
  return out;
}

// Accepts bytes 33 to 126, so the space (32), control characters and DEL (127) fail, and so does a
// UTF-8 character beyond ASCII. Nothing is trimmed here, so a caller that wants to allow
// surrounding spaces must trim first. The length limit counts bytes.
Status validateBarcodeText(std::string_view code) {
  bool ok = !code.empty() && code.size() <= kMaxBarcodeBytes;
  for (char c : code) {
    auto b = static_cast<unsigned char>(c);
    if (b < 33 || b > 126) ok = false;
  }
  if (ok) return Ok();
  return Fail(Errorf("barcode {} must be 1–{} printable characters with no spaces", Quote(code), kMaxBarcodeBytes));
}

// Resolves the whole list or nothing: the first bad code ends it. Results keep the order given,
// each with the trimmed text, the lookup key and the type in capitals. owner only words the limit
// message; the code tables are not read, so a resolved code may still belong to someone else.
Result<std::vector<resolvedBarcode>> resolveBarcodeSet(const Context& ctx, db::Querier& q,
                                                       const settings::SettingsRepo& settings,
                                                       std::span<const std::string> codes, std::string_view owner) {
  if (codes.size() > static_cast<size_t>(kMaxBarcodesPerOwner)) return Fail(tooManyBarcodes(owner));
  std::vector<resolvedBarcode> out;
  std::set<std::string> keys;
  for (const auto& given : codes) {
    std::string code(TrimSpace(given));
    if (auto st = validateBarcodeText(code); !st) return Fail(st.error());
    auto m = matchBarcode(ctx, q, settings, code);
    if (!m.decoded) return Fail(noSymbology(code, m));
    // Duplicates are found by lookup key and not by text, because two spellings that decode to one
    // key would land on the same row.
    if (!keys.insert(m.decoded->LookupKey).second) return Fail(Errorf("barcode {} is listed twice", code));
    out.push_back({code, m.decoded->LookupKey, upperASCII(m.decoded->SymbologyID)});
  }
  return out;
}

// Changes in directly, in one of three ways. Without a type, the matcher picks one and the barcode
// becomes its lookup key. EAN13 in any letter case is put in capitals and needs a valid check
// digit, with the barcode kept as it stands. Another type passes on the text check alone. After a
// failure in may already hold changed fields.
Status normalizeBarcodeInput(const Context& ctx, db::Querier& q, const settings::SettingsRepo& settings,
                             BarcodeInput& in) {
  if (in.Barcode.empty()) return Fail(Error("barcode required"));
  // The two sides are equal when both ids are empty and also when both are set, so one test
  // refuses either case.
  if (in.ItemID.empty() == in.VariantID.empty()) return Fail(Error("provide exactly one of item_id or variant_id"));
  in.BarcodeType = std::string(TrimSpace(in.BarcodeType));
  // Every path stores only codes the scanner and the tables agree on, whatever
  // type the caller claims.
  if (auto st = validateBarcodeText(in.Barcode); !st) return Fail(st.error());
  if (!in.BarcodeType.empty() && !EqualFoldASCII(in.BarcodeType, "EAN13")) return Ok();
  if (!in.BarcodeType.empty()) {
    in.BarcodeType = "EAN13";
    if (!barcode::ValidEAN13Checksum(in.Barcode)) {
      return Fail(Errorw(fmt::format("{} {}: expected 13 digits with a valid check digit", ErrInvalidEAN13.message(),
                                     Quote(in.Barcode)),
                         {ErrInvalidEAN13}));
    }
    return Ok();
  }
  auto m = matchBarcode(ctx, q, settings, in.Barcode);
  if (!m.decoded) return Fail(noSymbology(in.Barcode, m));
  in.BarcodeType = upperASCII(m.decoded->SymbologyID);
  in.Barcode = m.decoded->LookupKey;
  return Ok();
}

Result<ResolvedBarcode> BarcodeRepo::ResolveBarcode(const Context& ctx, db::Querier& q, std::string_view raw) const {
  // matchBarcode goes on with the default list when the settings cannot be read, which could give
  // a key the real settings would not. So the list is read here first and a storage error ends the
  // call; other settings errors go on with the defaults.
  auto enabled = settings_.EnabledBarcodeSymbologies(ctx, q);
  if (enabled.err && db::IsStorageError(*enabled.err)) {
    return Fail(Wrap(*enabled.err, "resolve barcode: enabled symbologies"));
  }
  const std::string one(raw);
  auto set = resolveBarcodeSet(ctx, q, settings_, std::span<const std::string>(&one, 1), "a barcode row");
  if (!set) return Fail(set.error());
  const auto& r = set->front();
  return ResolvedBarcode{r.raw, r.key, r.typ};
}

Result<BarcodeInput> BarcodeRepo::NormalizeBarcode(const Context& ctx, db::Querier& q, BarcodeInput in) const {
  if (auto st = normalizeBarcodeInput(ctx, q, settings_, in); !st) return Fail(st.error());
  return in;
}

Result<BarcodeInput> BarcodeRepo::NormalizeTypedBarcode(const Context& ctx, db::Querier& q, BarcodeInput in) const {
  in.BarcodeType = upperASCII(TrimSpace(in.BarcodeType));
  // The empty code is passed only to get the enabled list with its fallback to the defaults; what
  // it decodes to is not used.
  auto m = matchBarcode(ctx, q, settings_, "");
  bool enabled = false;
  for (const auto& id : *m.enabled) enabled = enabled || id == in.BarcodeType;
  if (!enabled || !barcode::Shared().IsLookupKey(in.BarcodeType, in.Barcode)) {
    return Fail(Errorw(fmt::format("{}: {} as {} (enabled: {})", ErrNoEnabledSymbology.message(), Quote(in.Barcode),
                                   in.BarcodeType, joinEnabled(m)),
                       {ErrNoEnabledSymbology}));
  }
  if (auto st = normalizeBarcodeInput(ctx, q, settings_, in); !st) return Fail(st.error());
  return in;
}

// --- Ownership and writes -----------------------------------------------------

Error NewBarcodeConflictError(std::string_view target_type, std::string_view target_id, std::string_view raw) {
  // The owner and the raw code travel as a typed detail, so PutBarcodeTx can take them back out
  // with As and build the error again with the text it was given.
  return Error(fmt::format("barcode already assigned to {} {}", target_type, target_id))
      .WithDetail(BarcodeConflictError{std::string(target_type), std::string(target_id), std::string(raw)});
}

// Allows a code that is free or already held by this same owner, so rewriting one's own code
// passes. A hit in the other table is a conflict whatever its id: an item asking for a code held
// by one of its own variants is refused too. It only reads, so it belongs in the same transaction
// as the write that relies on it.
Status ensureBarcodeAvailable(const Context& ctx, db::Querier& q, std::string_view key, std::string_view target_type,
                              std::string_view target_id) {
  if (target_type != "item" && target_type != "variant") return Fail(Error("invalid targetType for barcode"));
  auto item_owner = db::QueryOptional<std::string>(ctx, q, "SELECT item_id FROM item_barcodes WHERE barcode = ?", key);
  if (!item_owner) return Fail(item_owner.error());
  auto variant_owner =
      db::QueryOptional<std::string>(ctx, q, "SELECT variant_id FROM variant_barcodes WHERE barcode = ?", key);
  if (!variant_owner) return Fail(variant_owner.error());
  if (target_type == "item") {
    if (*item_owner && **item_owner != target_id) return Fail(NewBarcodeConflictError("item", **item_owner));
    if (*variant_owner) return Fail(NewBarcodeConflictError("variant", **variant_owner));
  } else {
    if (*variant_owner && **variant_owner != target_id)
      return Fail(NewBarcodeConflictError("variant", **variant_owner));
    if (*item_owner) return Fail(NewBarcodeConflictError("item", **item_owner));
  }
  return Ok();
}

// Adds a resolved code, or rewrites type and primary flag when the owner already has it, and
// answers true only if the code is new. ItemID is needed even for a variant, to check that the
// variant belongs to that item. Unlike addBarcodeInTx it does not look at is_active. Key and Type
// must come from an earlier resolve step, since nothing is matched here.
Result<bool> CatalogRepo::PutBarcodeTx(const Context& ctx, db::Querier& q, const BarcodePut& put) const {
  const auto& code = put.Barcode;
  if (code.Key.empty() || code.Type.empty()) return Fail(Error("put barcode: barcode not resolved"));
  if (put.ItemID.empty()) return Fail(Error("put barcode: missing item_id"));
  auto tx = db::TxScope::Begin(ctx, q);
  if (!tx) return Fail(Wrap(tx.error(), "put barcode: begin"));
  auto item = db::rowExists(ctx, *tx, "SELECT 1 FROM items WHERE id = ?", put.ItemID);
  if (!item) return Fail(Wrap(item.error(), "put barcode: load item"));
  if (!*item) return Fail(Errorf("item {} does not exist on this till", put.ItemID));
  ownerTable owner{false, put.ItemID};
  if (!put.VariantID.empty()) {
    auto parent =
        db::QueryOptional<std::string>(ctx, *tx, "SELECT item_id FROM item_variants WHERE id = ?", put.VariantID);
    if (!parent) return Fail(Wrap(parent.error(), "put barcode: load variant"));
    if (!*parent) return Fail(Errorf("variant {} does not exist on this till", put.VariantID));
    if (**parent != put.ItemID) return Fail(Errorf("variant {} belongs to another item", put.VariantID));
    owner = {true, put.VariantID};
  }
  if (auto st = ensureBarcodeAvailable(ctx, *tx, code.Key, owner.kind(), owner.id); !st) {
    // The check knows only the lookup key, so its conflict is rebuilt with the text as given; an
    // error without that detail keeps its own message.
    Error err = st.error();
    if (const auto* c = As<BarcodeConflictError>(err))
      err = NewBarcodeConflictError(c->TargetType, c->TargetID, code.Raw);
    return Fail(Wrap(err, fmt::format("barcode {}", code.Raw)));
  }
  // Counted before the write, since afterwards the row exists in both cases and new could not be
  // told from rewritten. The availability check has passed, so a row found here is the owner's
  // own.
  auto held = tx->QueryRow(ctx, fmt::format("SELECT COUNT(*) FROM {} WHERE barcode = ?", owner.table()), code.Key)
                  .Get<int64_t>();
  if (!held) return Fail(Wrap(held.error(), "put barcode: load"));
  auto others = countOtherCodes(ctx, *tx, owner, code.Key);
  if (!others) return Fail(Wrap(others.error(), "put barcode: count"));
  if (*others >= kMaxBarcodesPerOwner) return Fail(tooManyBarcodes(owner.phrase()));
  if (put.IsPrimary) {
    if (auto st = demoteOtherPrimaries(ctx, *tx, owner, code.Key); !st) {
      return Fail(Wrap(st.error(), "put barcode: demote primary"));
    }
  }
  if (auto r = upsertCode(ctx, *tx, owner, code.Key, code.Type, put.IsPrimary); !r) {
    return Fail(Wrap(r.error(), fmt::format("put barcode {}", code.Raw)));
  }
  if (auto st = tx->Commit(); !st) return Fail(Wrap(st.error(), "put barcode: commit"));
  return *held == 0;
}

// The common write behind AddBarcode and AddNormalizedBarcodeTx. It expects a normalised input
// with exactly one owner id, and an open transaction around its several reads and writes, as it
// neither begins nor commits one.
Status addBarcodeInTx(const Context& ctx, db::Querier& q, const BarcodeInput& in) {
  const ownerTable owner{!in.VariantID.empty(), in.VariantID.empty() ? in.ItemID : in.VariantID};
  if (auto st = ensureBarcodeAvailable(ctx, q, in.Barcode, owner.kind(), owner.id); !st) return st;
  auto active = db::QueryOptional<bool>(
      ctx, q,
      owner.variant ? "SELECT is_active FROM item_variants WHERE id = ?" : "SELECT is_active FROM items WHERE id = ?",
      owner.id);
  if (!active) return Fail(active.error());
  // The optional is empty when the owner has no row, which differs from a row whose is_active is
  // false. The two get different errors, and only the inactive one names a cause from the error
  // list.
  if (!*active) return Fail(Errorf("{} not found: {}", owner.kind(), owner.id));
  if (!**active) {
    if (owner.variant)
      return Fail(Errorw(fmt::format("{}: {}", ErrVariantInactive.message(), owner.id), {ErrVariantInactive}));
    return Fail(Errorw(fmt::format("item {} inactive", owner.id), {ErrItemInactive}));
  }
  // The same limit and the single primary as PutBarcodeTx: whichever path
  // wrote a code, an owner never holds more than the limit or two primaries.
  auto others = countOtherCodes(ctx, q, owner, in.Barcode);
  if (!others) return Fail(others.error());
  if (*others >= kMaxBarcodesPerOwner) return Fail(tooManyBarcodes(owner.phrase()));
  if (in.IsPrimary) {
    if (auto st = demoteOtherPrimaries(ctx, q, owner, in.Barcode); !st) return st;
  }
  auto written = upsertCode(ctx, q, owner, in.Barcode, in.BarcodeType, in.IsPrimary);
  if (!written) return Fail(written.error());
  // The upsert reports a row held by another owner only through this count; without the test the
  // call would claim success with nothing stored.
  if (*written == 0) {
    return Fail(Errorf("barcode {} already assigned to a different {}", Quote(in.Barcode), owner.kind()));
  }
  return Ok();
}

// Normalising works on the by-value copy and runs before Begin, so a refused code opens no
// transaction.
Status BarcodeRepo::AddBarcode(const Context& ctx, db::Querier& q, BarcodeInput in) const {
  if (auto st = normalizeBarcodeInput(ctx, q, settings_, in); !st) return st;
  auto tx = db::TxScope::Begin(ctx, q);
  if (!tx) return Fail(Wrap(tx.error(), "add barcode: begin"));
  if (auto st = addBarcodeInTx(ctx, *tx, in); !st) return st;
  if (auto st = tx->Commit(); !st) return Fail(Wrap(st.error(), "add barcode: commit"));
  return Ok();
}

// Does no matching, so it relies on the caller having normalised the input and repeats only the
// checks that need no settings: a type is present, one owner is named, the text is printable.
Status CatalogRepo::AddNormalizedBarcodeTx(const Context& ctx, db::Querier& q, const BarcodeInput& in) const {
  if (in.Barcode.empty() || in.BarcodeType.empty()) return Fail(Error("add barcode: input not normalized"));
  if (in.ItemID.empty() == in.VariantID.empty()) return Fail(Error("provide exactly one of item_id or variant_id"));
  if (auto st = validateBarcodeText(in.Barcode); !st) return st;
  auto tx = db::TxScope::Begin(ctx, q);
  if (!tx) return Fail(Wrap(tx.error(), "add barcode: begin"));
  if (auto st = addBarcodeInTx(ctx, *tx, in); !st) return st;
  if (auto st = tx->Commit(); !st) return Fail(Wrap(st.error(), "add barcode: commit"));
  return Ok();
}

// The owner is part of the condition, so a code held by somebody else stays and the answer is
// false, as it is for an unknown code. key is compared exactly, without the lookup-key fallback.
Result<bool> CatalogRepo::DeleteOwnedBarcodeTx(const Context& ctx, db::Querier& q, std::string_view key,
                                               std::string_view item_id, std::string_view variant_id) const {
  const ownerTable owner{!variant_id.empty(), variant_id.empty() ? item_id : variant_id};
  auto r = q.Exec(ctx, fmt::format("DELETE FROM {} WHERE barcode = ? AND {} = ?", owner.table(), owner.column()), key,
                  owner.id);
  if (!r) return Fail(Wrap(r.error(), "delete barcode"));
  return r->rows_affected > 0;
}

// --- Look-ups with the lookup-key fallback -------------------------------------

Result<bool> barcodeExistsExact(const Context& ctx, db::Querier& q, std::string_view code) {
  auto n = q.QueryRow(ctx,
                      "SELECT (SELECT COUNT(*) FROM item_barcodes WHERE barcode = ?1) + "
                      "(SELECT COUNT(*) FROM variant_barcodes WHERE barcode = ?1)",
                      code)
               .Get<int64_t>();
  if (!n) return Fail(Wrap(n.error(), "barcode exists"));
  return *n > 0;
}

// Answers an item id in both cases: a variant's code leads through item_variants to the parent
// item. The variant step runs only if no item holds the code itself.
Result<std::optional<std::string>> itemIDForBarcodeExact(const Context& ctx, db::Querier& q, std::string_view code) {
  auto id = db::QueryOptional<std::string>(ctx, q, "SELECT item_id FROM item_barcodes WHERE barcode = ? LIMIT 1", code);
  if (!id) return Fail(Wrap(id.error(), "item id for barcode"));
  if (*id) return id;
  id = db::QueryOptional<std::string>(ctx, q,
                                      "SELECT v.item_id FROM variant_barcodes vb JOIN item_variants v "
                                      "ON v.id = vb.variant_id WHERE vb.barcode = ? LIMIT 1",
                                      code);
  if (!id) return Fail(Wrap(id.error(), "item id for barcode"));
  return id;
}

// The second delete runs even if the first removed a row, so a code present in both tables goes
// from both.
Result<bool> deleteBarcodeExact(const Context& ctx, db::Querier& q, std::string_view code) {
  auto a = q.Exec(ctx, "DELETE FROM item_barcodes WHERE barcode = ?", code);
  if (!a) return Fail(a.error());
  auto b = q.Exec(ctx, "DELETE FROM variant_barcodes WHERE barcode = ?", code);
  if (!b) return Fail(b.error());
  return a->rows_affected + b->rows_affected > 0;
}

namespace {

// The exact step, then once more with the lookup key when it differs.
template <class T, class Hit, class Step>
Result<T> withKeyFallback(const Context& ctx, db::Querier& q, const settings::SettingsRepo& settings,
                          std::string_view code, Hit hit, Step step) {
  auto first = step(code);
  // An error or a hit returns at once, so the settings are read and the code matched only on a
  // miss. For DeleteBarcode this means that once the exact text has removed something, the row
  // under the lookup key is left alone.
  if (!first || hit(*first)) return first;
  auto m = matchBarcode(ctx, q, settings, code);
  // A code that does not decode becomes its own candidate, which the next test takes as nothing
  // new to try, so the first miss stands.
  std::string candidate = m.decoded ? m.decoded->LookupKey : std::string(code);
  if (candidate == code) return first;
  return step(candidate);
}

}  // namespace

Result<bool> BarcodeRepo::BarcodeExists(const Context& ctx, db::Querier& q, std::string_view code) const {
  return withKeyFallback<bool>(
      ctx, q, settings_, code, [](bool found) { return found; },
      [&](std::string_view c) { return barcodeExistsExact(ctx, q, c); });
}

Result<std::optional<std::string>> BarcodeRepo::ItemIDForBarcode(const Context& ctx, db::Querier& q,
                                                                 std::string_view code) const {
  return withKeyFallback<std::optional<std::string>>(
      ctx, q, settings_, code, [](const std::optional<std::string>& id) { return id.has_value(); },
      [&](std::string_view c) { return itemIDForBarcodeExact(ctx, q, c); });
}

// Deleting a code nobody has is not an error: the bool from the step only steers the fallback and
// is then dropped.
Status BarcodeRepo::DeleteBarcode(const Context& ctx, db::Querier& q, std::string_view code) const {
  auto r = withKeyFallback<bool>(
      ctx, q, settings_, code, [](bool deleted) { return deleted; },
      [&](std::string_view c) { return deleteBarcodeExact(ctx, q, c); });
  if (!r) return Fail(r.error());
  return Ok();
}

// --- Reads -----------------------------------------------------------------------

Result<std::optional<BarcodeOwnerRef>> CatalogRepo::BarcodeOwner(const Context& ctx, db::Querier& q,
                                                                 std::string_view code) const {
  // Compares the exact text, so a scanned code must be turned into its lookup key beforehand. The
  // item table is asked first and would win if both held the code; an empty optional means neither
  // does.
  auto item = db::QueryOptional<std::string>(ctx, q, "SELECT item_id FROM item_barcodes WHERE barcode = ?", code);
  if (!item) return Fail(Wrap(item.error(), "barcode owner"));
  if (*item) return std::optional<BarcodeOwnerRef>(BarcodeOwnerRef{"item", **item});
  auto variant =
      db::QueryOptional<std::string>(ctx, q, "SELECT variant_id FROM variant_barcodes WHERE barcode = ?", code);
  if (!variant) return Fail(Wrap(variant.error(), "barcode owner"));
  if (*variant) return std::optional<BarcodeOwnerRef>(BarcodeOwnerRef{"variant", **variant});
  return std::optional<BarcodeOwnerRef>();
}

Result<std::map<std::string, std::vector<std::string>>> CatalogRepo::ItemBarcodes(const Context& ctx,
                                                                                  db::Querier& q) const {
  // Grouped by item in the query, so each list is appended at the map's end
  // without a search; within an item, the primary code first.
  auto rows = q.Query(ctx, "SELECT item_id, barcode FROM item_barcodes ORDER BY item_id, is_primary DESC, barcode");
  if (!rows) return Fail(rows.error());
  std::map<std::string, std::vector<std::string>> out;
  auto last = out.end();
  while (rows->Next()) {
    const auto& st = rows->stmt();
    std::string_view item = st.Text(0);
    // Rows of one item come out next to each other, so comparing with the last entry is enough.
    // The end test covers the first row, when there is no entry yet. An item without codes gets no
    // key in the map.
    if (last == out.end() || last->first != item)
      last = out.emplace_hint(out.end(), std::string(item), std::vector<std::string>{});
    last->second.emplace_back(st.Text(1));
  }
  if (auto st = rows->Err(); !st) return Fail(st.error());
  return out;
}

Result<std::unordered_map<std::string, std::string>> CatalogRepo::ItemFirstBarcodes(const Context& ctx,
                                                                                    db::Querier& q) const {
  // One walk in storage order, keeping each item's first as ItemBarcodes
  // orders them (the primary code, then by text), rather than sorting them all.
  auto rows = q.Query(ctx, "SELECT item_id, barcode, is_primary = 1 FROM item_barcodes");
  if (!rows) return Fail(rows.error());
  // Each item's code so far, led by "1" when it is the item's primary code
  // and "0" when not, the lead taken off at the end: one table of the items,
  // not a second one made of the first.
  std::unordered_map<std::string, std::string> out;
  while (rows->Next()) {
    const auto& st = rows->stmt();
    std::string_view code = st.Text(1);
    const bool primary = st.Int64(2) != 0;
    auto [at, fresh] = out.try_emplace(std::string(st.Text(0)));
    std::string& held = at->second;
    // A fresh entry is still an empty string, so fresh must be tested before front is read.
    const bool held_primary = !fresh && held.front() == '1';
    // A primary code beats a plain one, and between equals the smaller text wins. If an item's
    // rows come as 200 (plain), 300 (primary) and 100 (plain), held becomes 0200, then 1300, and
    // stays so because 100 is not primary; the result is 300.
    if (fresh || primary > held_primary || (primary == held_primary && code < std::string_view(held).substr(1))) {
      held.assign(1, primary ? '1' : '0');
      held.append(code);
    }
  }
  if (auto st = rows->Err(); !st) return Fail(st.error());
  // Each fresh entry was given its lead at once, so no string is empty here and erasing one
  // character leaves exactly the code.
  for (auto& [item, code] : out) code.erase(0, 1);
  return out;
}

// Lists only the item's own codes; those of its variants are in the other table. The order within
// the item is the same as in ItemBarcodes.
Result<std::vector<ItemBarcode>> CatalogRepo::BarcodesForItem(const Context& ctx, db::Querier& q,
                                                              std::string_view item_id) const {
  auto rows = q.Query(ctx,
                      "SELECT barcode, is_primary = 1 FROM item_barcodes WHERE item_id = ? "
                      "ORDER BY is_primary DESC, barcode",
                      item_id);
  if (!rows) return Fail(rows.error());
  return collect<ItemBarcode>(*rows, [](db::Rows& r, ItemBarcode& b) { return r.Scan(b.Barcode, b.IsPrimary); });
}

Result<std::vector<std::string>> CatalogRepo::ItemBarcodesFor(const Context& ctx, db::Querier& q,
                                                              std::string_view item_id) const {
  auto all = BarcodesForItem(ctx, q, item_id);
  if (!all) return Fail(all.error());
  std::vector<std::string> out;
  out.reserve(all->size());
  for (auto& b : *all) out.push_back(std::move(b.Barcode));
  return out;
}

// A code on a variant does not count here, so an active item with a sku whose variants alone have
// codes is still listed.
Result<std::vector<ItemNumberOnly>> CatalogRepo::ItemsWithoutBarcode(const Context& ctx, db::Querier& q) const {
  auto rows = q.Query(ctx,
                      "SELECT i.id, i.sku, i.name FROM items i WHERE i.is_active = 1 AND i.sku IS NOT NULL "
                      "AND i.sku <> '' AND NOT EXISTS (SELECT 1 FROM item_barcodes b WHERE b.item_id = i.id) "
                      "ORDER BY i.name");
  if (!rows) return Fail(Wrap(rows.error(), "items without barcode"));
  auto out = collect<ItemNumberOnly>(*rows, [](db::Rows& r, ItemNumberOnly& n) { return r.Scan(n.ID, n.SKU, n.Name); });
  if (!out) return Fail(Wrap(out.error(), "items without barcode: scan"));
  return out;
}

}  // namespace cv::catalog
