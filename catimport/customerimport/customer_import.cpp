/*
 * Applies a chunk of customer rows within one transaction scope. Apply checks the request, has an
 * applier load the region and salt, then feeds it the rows in order and commits at the end. For
 * each row the applier validates, looks up the source link, finds a customer, and then creates,
 * merges or tombstones. Outcomes such as an ambiguous match are ordinary results and the chunk
 * goes on, while an Error from a step ends it before the commit. The applier's region, salt and
 * phone index are shared by its rows, so begin() must succeed before the first one.
 */
#include "catimport/customerimport/customer_import.h"

#include <unicode/uchar.h>

#include <algorithm>
#include <array>
#include <optional>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include "catimport/catalogrules/catalogrules.h"
#include "internal/audit/audit_repo.h"
#include "internal/base/text.h"
#include "internal/base/time.h"
#include "internal/clock/clock.h"
#include "internal/customers/customer_import_repo.h"
#include "internal/db/db.h"
#include "internal/logging/logger.h"

namespace cv::customerimport {

namespace {

using customers::CustomerFields;
using customers::CustomerImportRepo;
using customers::Hash;

// The importable fields in their one order: validation, merge and writes.
constexpr std::array<std::string_view, 5> kFields = {"name", "email", "phone", "address", "postcode"};
// Keeps neighbouring fields apart in hashed text: address "ab" with postcode "c" must not hash
// like "a" with "bc". hasControl rejects this byte in both of those fields.
constexpr std::string_view kSep = "\x1f";

// Tab and newline pass, so an address may span lines, but a CR does not. The cast matters: where
// char is signed, the UTF-8 bytes of "ü" would be negative and count as below 0x20.
bool hasControl(std::string_view s) {
  return std::any_of(s.begin(), s.end(), [](char ch) {
    auto c = static_cast<unsigned char>(ch);
    return (c < 0x20 && c != '\t' && c != '\n') || c == 0x7f;
  });
}

// Digits of any script count, not just 0 to 9. DecodeRune moves i forward, which is why the loop
// has no step of its own.
bool hasDecimalDigit(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    char32_t r = DecodeRune(s, i);
    if (r != kInvalidRune && u_charType(static_cast<UChar32>(r)) == U_DECIMAL_DIGIT_NUMBER) return true;
  }
  return false;
}

// Any name outside the first four yields Postcode, so pass only names from kFields.
std::string& fieldOf(CustomerFields& f, std::string_view name) {
  if (name == "name") return f.Name;
  if (name == "email") return f.Email;
  if (name == "phone") return f.Phone;
  if (name == "address") return f.Address;
  return f.Postcode;
}

std::string trimmed(std::string_view s) { return std::string(TrimUnicodeSpace(s)); }

struct keyOf {
  std::string_view kind;
  std::string v;
};

// Serves one chunk. It refers to the caller's context, transaction and actor text without owning
// them, so all three must outlive it.
class applier {
 public:
  applier(const Context& ctx, db::Querier& tx, std::string source, std::string_view actor)
      : ctx_(ctx), tx_(tx), source_(std::move(source)), actor_(actor) {}

  // Phone normalising needs the region and the hashes need the salt, so no row may run before
  // this. Both go through tx_, so that a salt first stored here rolls back with a failed chunk.
  Status begin() {
    auto region = store_.Region(ctx_, tx_);
    if (!region) return Fail(region.error());
    region_ = std::move(*region);
    auto salt = store_.Salt(ctx_, tx_);
    if (!salt) return Fail(salt.error());
    salt_ = std::move(*salt);
    return Ok();
  }

  cv::Result<RowResult> row(const Row& in) {
    RowResult out{.RowNo = in.RowNo};
    const std::string ext = trimmed(in.ExternalID);
    CustomerFields f{trimmed(in.Name), trimmed(in.Email), trimmed(in.Phone), trimmed(in.Address),
                     trimmed(in.Postcode)};
    // Checked before any store call, so an invalid row leaves no customer, link or tombstone
    // behind.
    if (auto bad = invalidFields(ext, f, in.ForceFields); !bad.empty()) {
      out.Outcome = "invalid";
      out.Fields = std::move(bad);
      return out;
    }
    const std::string m = customers::FoldEmail(f.Email);
    const std::string t = customers::phoneE164Value(f.Phone, region_);
    // A row without an external ID gets a key derived from its own contents, so the same row finds
    // its link again next time.
    const std::string key = ext.empty() ? syntheticID(f, m, t) : ext;
    // The baseline covers the folded values, so a change that folding removes does not count as a
    // change. ForceFields is not part of it and is tested separately below.
    const std::string base = Hash(salt_, "baseline",
                                  fmt::format("{}{}{}{}{}{}{}{}{}", customers::FoldText(f.Name), kSep, m, kSep, t, kSep,
                                              customers::FoldText(f.Address), kSep, customers::FoldPostcode(f.Postcode)));
    auto link = store_.LinkGet(ctx_, tx_, source_, key);
    if (!link) return Fail(link.error());

    std::optional<std::string> target;
    std::string kind;
    // Must come before matching: a blocked key stays blocked even if its e-mail now belongs to
    // another customer.
    if (*link && (*link)->Erased) {
      out.Outcome = "erased_on_till";
      return out;
    }
    // With an external ID the link decides, whatever the e-mail or phone says. A synthetic key is
    // matched afresh, and its link is only the fallback when nobody matches.
    if (*link && !ext.empty()) {
      target = (*link)->LocalID;
    } else {
      auto matched = match(f, m, t);
      if (!matched) return Fail(matched.error());
      if (!matched->outcome.empty()) {
        out.Outcome = matched->outcome;
        return out;
      }
      if (!matched->id.empty()) {
        target = matched->id;
        kind = matched->kind;
      } else if (*link) {
        target = (*link)->LocalID;
      }
    }
    const std::vector<keyOf> keys = suppressionKeys(m, f.Phone, t);

    if (!target) {
      // Without this check an erased person would be created again from an outside list. Only
      // e-mail and phone are tested, so a row carrying neither has no keys and is created.
      auto hit = suppressed(keys);
      if (!hit) return Fail(hit.error());
      if (*hit) return tombstone(key, out);
      auto id = store_.Create(ctx_, tx_, region_, f);
      if (!id) return Fail(id.error());
      if (auto st = store_.LinkPut(ctx_, tx_, source_, key, *id, base); !st) return Fail(st.error());
      if (auto st = audit(*id, {{"source", source_}, {"created", true}}); !st) return Fail(st.error());
      out.Outcome = "created";
      return out;
    }

    auto current = store_.Get(ctx_, tx_, *target);
    if (!current) return Fail(current.error());
    // The link or match led to a customer that cannot be found. The key is blocked rather than the
    // customer remade.
    if (!*current) return tombstone(key, out);
    // The shortcut for a row applied before: same customer, same baseline, nothing forced. It
    // returns ahead of diff, so fields kept at the earlier run are not reported again.
    if (*link && (*link)->LocalID == *target && (*link)->Baseline == base && in.ForceFields.empty()) {
      out.Outcome = "unchanged";
      return out;
    }
    // A name and postcode say nothing about the row's e-mail or phone, which may belong to an
    // erased person. Matches by e-mail or phone skip this, and diff still tests each contact value
    // it would write.
    if (kind == "namepostcode") {
      auto hit = suppressed(keys);
      if (!hit) return Fail(hit.error());
      if (*hit) return tombstone(key, out);
    }
    std::map<std::string, std::string, std::less<>> changes;
    std::vector<std::string> filled, kept;
    // diff only decides and reads; the writes follow here, so an error in it leaves this customer
    // untouched.
    if (auto st = diff(f, **current, in.ForceFields, changes, filled, kept); !st) return Fail(st.error());
    if (!changes.empty()) {
      if (auto st = store_.SetFields(ctx_, tx_, *target, changes, region_); !st) return Fail(st.error());
      nlohmann::ordered_json data{{"source", source_}, {"filled", filled}};
      // An empty list is stored as JSON null, not as [].
      data["kept"] = kept.empty() ? nlohmann::ordered_json() : nlohmann::ordered_json(kept);
      if (auto st = audit(*target, std::move(data)); !st) return Fail(st.error());
      out.Outcome = "updated";
    } else {
      out.Outcome = "unchanged";
    }
    // Runs for unchanged rows too, so that the new baseline lets the next identical row take the
    // shortcut above.
    if (auto st = store_.LinkPut(ctx_, tx_, source_, key, *target, base); !st) return Fail(st.error());
    out.Fields = std::move(kept);
    return out;
  }

  // The defaults describe one customer's row; Apply passes its own type and action for the row
  // about the whole chunk.
  Status audit(std::string_view entity_id, nlohmann::ordered_json data, std::string_view entity_type = "customer",
               std::string_view action = "customer_imported") {
    const std::string now = FormatRFC3339UTC(clock::Now());
    return audit::AuditRepo().InsertAuditOrdered(
        ctx_, tx_,
        {.ActorID = actor_, .EntityType = entity_type, .EntityID = entity_id, .Action = action, .CreatedAt = now},
        data);
  }

 private:
  // A non-empty outcome stops the row. With both outcome and id empty, nobody matched.
  struct matchResult {
    std::string outcome;  // "ambiguous_match" or "conflicting_match"
    std::string id;
    std::string kind;
  };

  // Gathers every failing field instead of stopping at the first. Only the name is required; the
  // other fields may be empty.
  static std::vector<std::string> invalidFields(std::string_view ext, const CustomerFields& f,
                                                const std::vector<std::string>& force) {
    std::vector<std::string> bad;
    if (f.Name.empty() || RuneCount(f.Name) > 200 || !catalogrules::IsSingleLineName(f.Name)) bad.emplace_back("name");
    if (!f.Email.empty()) {
      // The "@" needs something on both sides: "a@b" passes, "@x" and "x@" do not.
      const size_t at = f.Email.find('@');
      // An address longer than 254 bytes cannot be sent to, whatever its characters.
      if (at == std::string::npos || at == 0 || at == f.Email.size() - 1 ||
          f.Email.find_first_of(" \t\r\n") != std::string::npos || f.Email.size() > 254 || hasControl(f.Email)) {
        bad.emplace_back("email");
      }
    }
    if (!f.Phone.empty() && (RuneCount(f.Phone) > 40 || hasControl(f.Phone) || !hasDecimalDigit(f.Phone))) {
      bad.emplace_back("phone");
    }
    if (RuneCount(f.Address) > 500 || hasControl(f.Address)) bad.emplace_back("address");
    if (RuneCount(f.Postcode) > 16 || hasControl(f.Postcode)) bad.emplace_back("postcode");
    if (RuneCount(ext) > 200 || hasControl(ext)) bad.emplace_back("external_id");
    // Names must equal a kFields entry exactly, so "Name" is refused. The break reports
    // force_fields once however many names are wrong.
    for (const std::string& name : force) {
      if (std::find(kFields.begin(), kFields.end(), name) == kFields.end()) {
        bad.emplace_back("force_fields");
        break;
      }
    }
    return bad;
  }

  // Takes the strongest identity the row has: e-mail, else phone, else name, address and postcode
  // together. Two rows with the same e-mail therefore share a key even if their names differ,
  // whereas a row with neither contact gets a new key when its address changes.
  std::string syntheticID(const CustomerFields& f, std::string_view m, std::string_view t) const {
    if (!m.empty()) return "k:" + Hash(salt_, "key-email", m);
    if (!t.empty()) return "k:" + Hash(salt_, "key-phone", t);
    return "k:" + Hash(salt_, "key-all",
                       fmt::format("{}{}{}{}{}", customers::FoldText(f.Name), kSep, customers::FoldText(f.Address),
                                   kSep, customers::FoldPostcode(f.Postcode)));
  }

  cv::Result<matchResult> match(const CustomerFields& f, std::string_view m, std::string_view t) {
    std::vector<std::string> by_email, by_phone;
    if (!m.empty()) {
      auto ids = store_.FindByEmail(ctx_, tx_, m);
      if (!ids) return Fail(ids.error());
      by_email = std::move(*ids);
    }
    if (!t.empty()) {
      // Loaded at the first row with a usable phone and reused for the rest of the chunk. A failed
      // load is remembered and not tried again.
      if (!pending_ && !pending_err_) {
        auto idx = store_.PendingPhoneIndex(ctx_, tx_, region_);
        if (idx) {
          pending_ = std::move(*idx);
        } else {
          pending_err_ = idx.error();
        }
      }
      if (pending_err_) return Fail(*pending_err_);
      auto ids = store_.FindByPhone(ctx_, tx_, t, *pending_);
      if (!ids) return Fail(ids.error());
      by_phone = std::move(*ids);
    }
    // Tested before the conflict, so two customers by e-mail and a third by phone is ambiguous.
    // After this line each list holds at most one id.
    if (by_email.size() > 1 || by_phone.size() > 1) return matchResult{.outcome = "ambiguous_match"};
    if (by_email.size() == 1 && by_phone.size() == 1 && by_email[0] != by_phone[0]) {
      return matchResult{.outcome = "conflicting_match"};
    }
    if (by_email.size() == 1) return matchResult{.id = by_email[0], .kind = "email"};
    if (by_phone.size() == 1) return matchResult{.id = by_phone[0], .kind = "phone"};
    // Reached only when neither e-mail nor phone found anyone. Several hits count as no match, not
    // as ambiguous, so the row falls back to its link or is created.
    auto ids = store_.FindByNamePostcode(ctx_, tx_, f.Name, f.Postcode);
    if (!ids) return Fail(ids.error());
    if (ids->size() == 1) return matchResult{.id = (*ids)[0], .kind = "namepostcode"};
    return matchResult{};
  }

  static std::vector<keyOf> suppressionKeys(std::string_view m, std::string_view phone, std::string_view t) {
    std::vector<keyOf> keys;
    if (!m.empty()) keys.push_back({"email", std::string(m)});
    for (std::string& form : customers::PhoneKeyForms(phone, t)) keys.push_back({"phone", std::move(form)});
    return keys;
  }

  // The kind is part of the hash input, so keys must carry the same "email" or "phone" label under
  // which the erasure was recorded.
  cv::Result<bool> suppressed(const std::vector<keyOf>& keys) {
    for (const keyOf& k : keys) {
      auto hit = store_.Suppressed(ctx_, tx_, Hash(salt_, k.kind, k.v));
      if (!hit) return Fail(hit.error());
      if (*hit) return true;
    }
    return false;
  }

  // Anything but "email" is treated as a phone, so diff calls this for those two fields only.
  cv::Result<bool> valueSuppressed(std::string_view field, std::string_view value) {
    if (field == "email") return suppressed({{"email", customers::FoldEmail(value)}});
    return suppressed(suppressionKeys("", value, customers::phoneE164Value(value, region_)));
  }

  // Compares as matching does: in region GB, "07700 900456" and "+44 7700 900456" are the same
  // phone. If either side is blank, the trimmed texts are compared instead.
  bool same(std::string_view field, std::string_view a, std::string_view b) const {
    if (field == "email") return customers::FoldEmail(a) == customers::FoldEmail(b);
    if (field == "phone") {
      if (!TrimUnicodeSpace(a).empty() && !TrimUnicodeSpace(b).empty()) {
        return customers::phoneE164Value(a, region_) == customers::phoneE164Value(b, region_);
      }
      return TrimUnicodeSpace(a) == TrimUnicodeSpace(b);
    }
    if (field == "postcode") return customers::FoldPostcode(a) == customers::FoldPostcode(b);
    return customers::FoldText(a) == customers::FoldText(b);
  }

  Status diff(CustomerFields incoming, CustomerFields current, const std::vector<std::string>& force,
              std::map<std::string, std::string, std::less<>>& changes, std::vector<std::string>& filled,
              std::vector<std::string>& kept) {
    for (std::string_view field : kFields) {
      const std::string& in = fieldOf(incoming, field);
      const std::string& cur = fieldOf(current, field);
      if (in.empty()) continue;  // an import never clears a field
      const bool forced = std::find(force.begin(), force.end(), field) != force.end();
      const bool write = cur.empty() || (forced && TrimUnicodeSpace(cur) != in);
      if (write) {
        if (field == "email" || field == "phone") {
          auto hit = valueSuppressed(field, in);
          if (!hit) return Fail(hit.error());
          if (*hit) {
            // A suppressed value is dropped for this field alone and reported as kept, even when
            // the stored field is empty; the other fields still merge.
            kept.emplace_back(field);
            continue;
          }
        }
        changes.emplace(field, in);
        filled.emplace_back(field);
      } else if (!same(field, in, cur)) {
        kept.emplace_back(field);
      }
    }
    return Ok();
  }

  // Marks the key as erased, so later rows under it stop at the first link check in row().
  cv::Result<RowResult> tombstone(const std::string& key, RowResult& out) {
    if (auto st = store_.LinkTombstone(ctx_, tx_, source_, key); !st) return Fail(st.error());
    out.Outcome = "erased_on_till";
    return out;
  }

  const Context& ctx_;
  db::Querier& tx_;
  const std::string source_;
  std::string_view actor_;
  CustomerImportRepo store_;
  std::string region_;
  std::vector<uint8_t> salt_;
  std::optional<customers::PendingPhones> pending_;
  std::optional<Error> pending_err_;
};

}  // namespace

cv::Result<Result> Apply(const Context& ctx, db::Querier& q, std::string_view actor, const Request& req) {
  std::string source = trimmed(req.Source);
  // The limits are checked before the transaction begins, so a refused request writes nothing.
  if (source.empty() || RuneCount(source) > kMaxSourceChars) {
    return Fail(Error("customer import: a source of at most 100 characters is required"));
  }
  if (req.Rows.size() > static_cast<size_t>(kMaxRows)) {
    return Fail(Error(fmt::format("customer import: at most {} rows a chunk", kMaxRows)));
  }
  Result out;
  if (req.Rows.empty()) return out;
  auto tx = db::TxScope::Begin(ctx, q);
  if (!tx) return Fail(Wrap(tx.error(), "customer import"));
  applier a(ctx, *tx, source, actor);
  if (auto st = a.begin(); !st) return Fail(st.error());
  // Rows run in order on one transaction, so a later row can match a customer that an earlier one
  // created.
  for (const Row& row : req.Rows) {
    auto r = a.row(row);
    if (!r) return Fail(r.error());
    // Counted first, because the move on the next line takes the outcome string away.
    ++out.Counts[r->Outcome];
    out.Rows.push_back(std::move(*r));
  }
  auto count = [&](const std::string& outcome) {
    // Looks up with find, since operator[] would add a zero entry for an outcome that did not
    // occur.
    auto it = out.Counts.find(outcome);
    return it == out.Counts.end() ? int64_t{0} : it->second;
  };
  // Decided after all rows, when the counts are final. A chunk that changed no customer adds no
  // audit row, which keeps repeated imports out of the log.
  if (count("created") + count("updated") > 0) {
    nlohmann::ordered_json data{{"source", source}, {"rows", req.Rows.size()}, {"counts", out.Counts}};
    if (!req.JobID.empty()) data["job_id"] = req.JobID;
    if (auto st = a.audit(source, std::move(data), "customer_import", "customers_imported"); !st) return Fail(st.error());
  }
  if (auto st = tx->Commit(); !st) return Fail(Wrap(st.error(), "customer import: commit"));
  logging::L().Infof("customer import: {} rows applied: {}", req.Rows.size(), out.Counts);
  return out;
}

// A missing key takes the default, but a key with a value of the wrong type, null included, makes
// value() throw.
void from_json(const nlohmann::json& j, Row& r) {
  r.RowNo = j.value("row", int64_t{0});
  r.ExternalID = j.value("external_id", "");
  r.Name = j.value("name", "");
  r.Email = j.value("email", "");
  r.Phone = j.value("phone", "");
  r.Address = j.value("address", "");
  r.Postcode = j.value("postcode", "");
  r.ForceFields = j.value("force_fields", std::vector<std::string>{});
}

void from_json(const nlohmann::json& j, Request& r) {
  r.Source = j.value("source", "");
  r.JobID = j.value("job_id", "");
  r.Rows = j.value("rows", std::vector<Row>{});
}

void to_json(nlohmann::json& j, const RowResult& r) {
  j = nlohmann::json{{"row", r.RowNo}, {"outcome", r.Outcome}};
  if (!r.Fields.empty()) j["fields"] = r.Fields;
}

void to_json(nlohmann::json& j, const Result& r) { j = nlohmann::json{{"rows", r.Rows}, {"counts", r.Counts}}; }

}  // namespace cv::customerimport
