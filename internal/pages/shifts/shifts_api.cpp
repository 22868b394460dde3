/*
 * Answers the requests that open a shift, close it, record cash put in or taken out, and pay out a
 * deposit. Each handler reads its fields through shiftFields, checks them, gets approval where
 * cash leaves the drawer, leaves the write to the pos functions and then answers as JSON or as an
 * HTML fragment. A request refused by one of the checks has changed nothing of the shift. Override
 * markers and the opened and closed events follow the write, because they need the ids and figures
 * it returns.
 */
#include "internal/pages/shifts/shifts_api.h"

#include "internal/db/storage_error.h"
#include "internal/pages/errors.h"

#include <charconv>
#include <limits>
#include <map>
#include <optional>
#include <variant>

#include <nlohmann/json.hpp>

#include "internal/audit/audit_repo.h"
#include "internal/auth/middleware.h"
#include "internal/auth/router.h"
#include "internal/auth/service.h"
#include "internal/base/text.h"
#include "internal/base/time.h"
#include "internal/clock/clock.h"
#include "internal/db/db.h"
#include "internal/db/uuid.h"
#include "internal/l10n/currency.h"
#include "internal/l10n/dateformat.h"
#include "internal/l10n/numbers.h"
#include "internal/l10n/amount_refusal.h"
#include "internal/l10n/request_locale.h"
#include "internal/l10n/translate.h"
#include "internal/identity/auth_repo.h"
#include "internal/logging/logger.h"
#include "internal/msgfmt/value.h"
#include "internal/pages/deps.h"
#include "internal/pages/elevation.h"
#include "internal/pages/signing/fiscal_gate.h"
#include "internal/pages/ordered_json.h"
#include "internal/pages/shifts/shift_events.h"
#include "internal/pos/shifts.h"
#include "internal/pos/till_register.h"
#include "internal/reports/reports_repo.h"
#include "internal/settings/settings_repo.h"
#include "internal/tills/shifts_repo.h"
#include "platform/http/http.h"
#include "internal/money/amount_bound.h"
#include "platform/http/json.h"
#include "internal/pages/update_answers.h"
#include "platform/template/template.h"

namespace cv::pages::shifts {

namespace {

// 64 << 10 is 65536 bytes, and the limit holds for JSON and form bodies alike.
constexpr int64_t kShiftBodyLimit = 64 << 10;
// The action put to checkOrElevate when cash leaves the drawer, both for a skim at close and for a
// negative adjustment.
constexpr std::string_view kCashAdjustment = "cash_adjustment";
// The same text answers a missing PIN, a wrong one and too many attempts. Just the status, 403 or
// 429, tells them apart.
constexpr std::string_view kManagerPINRequired = "manager PIN required";
// Serves both for an id that was not found and for a shift that closed between the check and the
// write, so a client need not tell the two apart.
constexpr std::string_view kShiftGone = "shift not found or already closed";
// What a client sees of an unexpected failure; the cause goes to the log.
constexpr std::string_view kShiftFailed = "shift operation failed";
// Stored with the payout as its reason. It is fixed text and not a translation, so deposit payouts
// can be found under one word whatever language the screen uses.
constexpr std::string_view kPfandReason = "Pfandrückgabe";

// A failure the route answers: its status and the client's text.
struct refusal {
  int status;
  std::string message;
};

// One request's fields, from a JSON object or a form. PINs come from the
// body only: a PIN in an address ends up in logs and browser history.
class shiftFields {
 public:
  // Sorts JSON members by type into texts, whole numbers and names of unusable values; for a form
  // it merely keeps pointers to the parsed values. The content type is searched for a substring,
  // so "application/json; charset=utf-8" counts as JSON too.
  static Result<shiftFields> Read(http::Request& r) {
    shiftFields f;
    if (r.header().Get("Content-Type").find("application/json") != std::string::npos) {
      auto j = http::ReadJSON(r, kShiftBodyLimit);
      // A number too large to read gets its own message and must be tested first, because the next
      // line would answer it as plain invalid JSON.
      if (!j && Is(j.error(), http::ErrJSONNumberOutOfRange)) return Fail(Error("invalid JSON: a number is out of range"));
      if (!j || !j->is_object()) return Fail(Error("invalid JSON"));
      for (auto it = j->begin(); it != j->end(); ++it) {
        const auto& v = it.value();
        // A null member is treated like one that was not sent.
        if (v.is_null()) continue;
        if (v.is_string()) {
          f.text_[it.key()] = v.get<std::string>();
        } else if (v.is_number_integer()) {
          // An unsigned value above the signed range is no amount either.
          if (v.is_number_unsigned() && v.get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)) {
            // For example 9223372036854775808, one above the signed maximum: converted to int64_t
            // it would turn negative. Its name is kept so that Amount can refuse it.
            f.bad_json_.push_back(it.key());
          } else {
            f.int_[it.key()] = v.get<int64_t>();
          }
        } else {
          // Fractions, booleans, arrays and objects end up here. The name is remembered instead of
          // dropped, since 12.5 would otherwise pass for an amount that was not sent.
          f.bad_json_.push_back(it.key());
        }
      }
      f.json_ = true;
      return f;
    }
    // The limit has to be set before ParseForm, which is what reads the body.
    r.LimitBody(kShiftBodyLimit);
    if (!r.ParseForm()) return Fail(Error("invalid form data"));
    // These pointers lead into the request, so a shiftFields must not outlive the request it was
    // read from.
    f.form_ = &r.form();
    f.post_ = &r.post_form();
    return f;
  }

  // An absent field and an empty one both give "", so callers test for emptiness. In JSON a number
  // under a text key also reads as "" here, which is why the handlers call WellTyped first.
  std::string Text(std::string_view key) const {
    if (json_) {
      auto it = text_.find(std::string(key));
      return it == text_.end() ? std::string() : it->second;
    }
    return std::string(form_->Get(key));
  }
  // A JSON body is the one source of its fields, so Text will do there. For a form the values come
  // from post_form, which leaves out the address.
  std::string BodyText(std::string_view key) const { return json_ ? Text(key) : std::string(post_->Get(key)); }
  // Nothing when absent; a form value that is not a decimal integer counts as absent.
  std::optional<int64_t> Int(std::string_view key) const {
    if (json_) {
      auto it = int_.find(std::string(key));
      if (it == int_.end()) return std::nullopt;
      return it->second;
    }
    std::string_view v = form_->Get(key);
    int64_t n = 0;
    auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
    if (v.empty() || ec != std::errc() || end != v.data() + v.size()) return std::nullopt;
    return n;
  }
  // An amount of the request: nothing when absent; one that is no whole
  // number of minor units from min to the bound (money::kMaxAmountMinor) is
  // refused with the field named, never read as absent.
  Result<std::optional<int64_t>> Amount(std::string_view key, int64_t min = 0) const {
    const std::string k(key);
    if (json_) {
      auto it = int_.find(k);
      if (it != int_.end()) {
        auto v = money::BoundedAmount(key, it->second, min);
        if (!v) return Fail(v.error());
        return std::optional<int64_t>(*v);
      }
      // A text is refused even if it holds digits: {"amount": "500"} is an error in JSON, while
      // the form value 500 is parsed below.
      bool bad = text_.count(k) > 0 || std::find(bad_json_.begin(), bad_json_.end(), k) != bad_json_.end();
      if (bad) return Fail(money::AmountRefusal(key, min));
      return std::optional<int64_t>();
    }
    std::string_view v = form_->Get(key);
    // Browsers send an untouched input as an empty value, so a blank form field counts as absent
    // and not as a bad amount.
    if (TrimSpace(v).empty()) return std::optional<int64_t>();
    auto n = money::ParseAmountMinor(key, v, min);
    if (!n) return Fail(n.error());
    return std::optional<int64_t>(*n);
  }
  // A JSON member of the wrong type among the named texts (a number for a
  // text) makes the body unreadable. The amounts are named for the reader:
  // one of the wrong type is refused by Amount, which names it.
  bool WellTyped([[maybe_unused]] std::initializer_list<std::string_view> amounts,
                 std::initializer_list<std::string_view> texts) const {
    // A form passes without a check, because both lists this function looks at are filled from
    // JSON alone.
    for (const auto& k : bad_json_) {
      for (auto want : texts) if (k == want) return false;
    }
    // A whole number where a text belongs, such as {"shift_id": 7}, was filed under the numbers
    // and has to be looked for there.
    for (auto want : texts) if (int_.count(std::string(want))) return false;
    return true;
  }

 private:
  // Decides which of the members below may be used. When it is true, form_ and post_ are null;
  // when it is false, the three JSON containers are empty.
  bool json_ = false;
  std::map<std::string, std::string, std::less<>> text_;
  std::map<std::string, int64_t, std::less<>> int_;
  std::vector<std::string> bad_json_;
  const http::Values* form_ = nullptr;
  const http::Values* post_ = nullptr;
};

void writeHTMLBody(http::ResponseWriter& w, int status, std::string_view body) {
  // Header and status have to be set before the first Write, since they go out ahead of the body.
  w.header().Set("Content-Type", "text/html; charset=utf-8");
  w.WriteHeader(status);
  w.Write(body).Ignore("the client hung up; there is no one left to answer");
}

void writeFailure(http::ResponseWriter& w, http::Request& r, const refusal& f) {
  if (wantsJSON(r)) {
    ojson j;
    j["data"] = nullptr;
    j["error"] = f.message;
    return http::WriteJSON(w, f.status, j);
  }
  // Refusal messages are plain text and are escaped here, at the single place where they enter
  // HTML. Callers must not escape them beforehand, or the reader would see the entities.
  writeHTMLBody(w, f.status, "<div class='error'>" + tmpl::HTMLEscapeString(f.message) + "</div>");
}

// An amount the drawer does not take: a program reads the field and the
// rule; the person at the screen reads the bound in the shop's words.
refusal amountFailure(http::Request& r, const Error& e) {
  if (wantsJSON(r)) return {400, e.message()};
  // If the error has no wording in the shop's language, the technical message stands in, so the
  // answer is not left blank.
  return {400, l10n::AmountRefusalText(l10n::RequestLocale(r), e).value_or(e.message())};
}

// The cause is logged; the client gets the fixed text.
void writeInternal(http::ResponseWriter& w, http::Request& r, std::string_view what, const Error& err) {
  logging::L().Errorf("shifts: {}: {}", what, err);
  // A full disk is named: nothing of the shift changed, and it is not the shift's fault.
  if (db::IsNoSpace(err)) return writeFailure(w, r, {507, localizedText(r, kStorageErrorKey)});
  writeFailure(w, r, {500, std::string(kShiftFailed)});
}

void writeSuccessJSON(http::ResponseWriter& w, const ojson& data) {
  ojson j;
  j["data"] = data;
  j["error"] = nullptr;
  // Both members are present in success and failure alike, one of them null, so a program can test
  // "error" without asking whether it exists.
  http::WriteJSON(w, 200, j);
}

// Empty when nobody is signed in. Handlers that need an actor test for that themselves.
std::string sessionUserID(http::Request& r) {
  auto u = auth::FromContext(r);
  return u ? u->ID : std::string();
}

// The approval of cash leaving the drawer, or the refusal to answer.
struct drawerApproval {
  std::string approver;  // who the audit row names as acting
  std::string blocked;   // the signed-in user the approver stood in for
};
// Gives either the names for the audit row or the answer to send. A signed-in user with the right
// acts alone and blocked stays empty. If a PIN approved the request, its owner becomes the
// approver and the signed-in user the one stood in for.
std::variant<drawerApproval, refusal> approveCashOut(const Deps& deps, http::Request& r, std::string_view pin) {
  auto check = checkOrElevate(deps, r, kCashAdjustment, TrimSpace(pin));
  switch (check.Outcome) {
    case elevationOutcome::kAllowed: {
      std::string user = sessionUserID(r);
      // Cash must not leave the drawer without a name beside it, so a permission without a user is
      // refused as well.
      if (user.empty()) return refusal{403, std::string(kManagerPINRequired)};
      return drawerApproval{user, ""};
    }
    case elevationOutcome::kApproved:
      return drawerApproval{check.ApproverID, sessionUserID(r)};
    case elevationOutcome::kRefused:
      break;
  }
  // Too many attempts answer 429, so that a client can tell a lock from a PIN that was merely
  // wrong.
  bool locked = check.Err && Is(*check.Err, auth::ErrTooManyAttempts);
  return refusal{locked ? 429 : 403, std::string(kManagerPINRequired)};
}

// The fiscal gate for cash leaving the drawer outside a close: the verdict,
// or nothing when the refusal has been answered.
std::optional<signing::FiscalGateAnswer> cashAdjustmentFiscalGate(http::ResponseWriter& w, http::Request& r,
                                                         const Deps& deps, const SaleServices& sale) {
  // When this function returns nothing, the response has already been written and the caller must
  // just return. A verdict under an override does pass, and the caller has to hand it to
  // auditCashAdjustmentOverride after the write.
  auto verdict = signing::evaluateFiscalGate(r.context(), deps, sale);
  std::string locale = l10n::RequestLocale(r);
  // A gate that cannot be evaluated blocks the payout: without a verdict no cash leaves.
  if (!verdict) {
    logging::L().Errorf("cash adjustment: fiscal gate evaluation failed: {}", verdict.error());
    writeFailure(w, r, {500, l10n::T(locale, "refund.error.server").str()});
    return std::nullopt;
  }
  if (verdict->Decision == signing::GateDecision::kFailing) {
    logging::L().Warnf("cash adjustment rejected: {} (fiscal hard gate)", signing::fiscalTSEFailingError);
    writeFailure(w, r, {409, l10n::T(locale, "refund.error.fiscal_tse_failing").str()});
    return std::nullopt;
  }
  if (verdict->Decision == signing::GateDecision::kNeverConfigured) {
    logging::L().Warnf("cash adjustment rejected: {} (fiscal hard gate)", signing::fiscalNeverConfiguredError);
    writeFailure(w, r, {409, l10n::T(locale, "refund.error.fiscal_never_configured").str()});
    return std::nullopt;
  }
  return *verdict;
}

// Cash that left the drawer while the signing device was down under a
// manager's override: the books must say so beside the adjustment.
void auditCashAdjustmentOverride(const Deps& deps, const signing::FiscalGateAnswer& verdict, std::string_view adjustment_id,
                                 std::string_view actor) {
  // Other verdicts need no marker, so callers may pass whatever verdict they hold.
  if (verdict.Decision != signing::GateDecision::kOverride) return;
  // The marker is written under a new context and not the request's. The adjustment is already
  // stored by then, and a client hanging up must not cost the books its marker.
  Context detached;
  auto id = db::NewUUID();
  Status st = id ? audit::AuditRepo().InsertAudit(detached, *deps.Db,
                                                  {.ActorID = actor,
                                                   .EntityType = "shift_adjustment",
                                                   .EntityID = adjustment_id,
                                                   .Action = "unsigned_override",
                                                   .CreatedAt = FormatRFC3339UTC(clock::Now()),
                                                   .ID = *id},
                                                  nlohmann::json{{"override_actor", verdict.OverrideActor},
                                                                 {"override_reason", verdict.OverrideReason},
                                                                 {"override_until",
                                                                  FormatRFC3339UTC(verdict.OverrideUntil)}})
                 : Fail(id.error());
  // A failure is logged and goes no further, because the cash movement is recorded and cannot be
  // answered as refused any more.
  if (!st) {
    logging::L().Errorf("fiscal gate: unsigned_override audit marker for cash adjustment {} failed: {}",
                        adjustment_id, st.error());
  }
}

// A cashier named for someone else's shift must be a live account.
std::optional<refusal> checkCashier(http::Request& r, const Deps& deps, std::string_view cashier_id) {
  // Opening a shift for oneself needs no lookup, as the session already stands for that account.
  if (cashier_id == sessionUserID(r)) return std::nullopt;
  auto user = identity::AuthRepo(*deps.Db).GetUser(r.context(), *deps.Db, cashier_id);
  if (!user) {
    logging::L().Errorf("shifts: look up cashier: {}", user.error());
    return refusal{500, std::string(kShiftFailed)};
  }
  // Two conditions share one answer: the lookup worked but found nobody, or it found an account
  // that is switched off. A lookup that failed is the 500 above.
  if (!*user || !(*user)->IsActive) return refusal{400, "cashier_id must name an active user"};
  return std::nullopt;
}

// A register whose shift is still open (opened in another tab, on another
// till): the person is told whose shift it is and since when, and led to
// it; a program gets the open shift's id to act on.
void writeShiftAlreadyOpen(http::ResponseWriter& w, http::Request& r, const Deps& deps, std::string_view register_id) {
  const std::string locale = l10n::RequestLocale(r);
  // Starts from what is known for certain, the register's id, which also serves as its name. If
  // the list cannot be read, or the shift was closed in the meantime, the answer still goes out,
  // with cashier and time left empty.
  tills::OpenShift open{.RegisterID = std::string(register_id), .RegisterName = std::string(register_id)};
  if (auto all = tills::ShiftsRepo().ListOpenShifts(r.context(), *deps.Db)) {
    for (const auto& s : *all) {
      if (s.RegisterID == register_id) open = s;
    }
  } else {
    logging::L().Errorf("shifts: list open shifts: {}", all.error());
  }
  const std::string text = l10n::TM(locale, "shifts.error.already_open",
                                    {{"register", msgfmt::Value(open.RegisterName)},
                                     {"cashier", msgfmt::Value(open.CashierName)},
                                     {"since", msgfmt::Value(l10n::FormatStoredDateTime(open.OpenedAt, locale))}});
  if (wantsJSON(r)) {
    ojson j;
    j["data"] = nullptr;
    j["error"] = text;
    // Empty if the open shift was not found in the list, so a program has to check it before using
    // it.
    j["open_shift_id"] = open.ShiftID;
    return http::WriteJSON(w, 409, j);
  }
  writeHTMLBody(w, 409,
                "<div class='error'>" + tmpl::HTMLEscapeString(text) + " <a class='btn secondary' href='/shifts'>" +
                    tmpl::HTMLEscapeString(l10n::T(locale, "shifts.error.already_open_go").str()) + "</a></div>");
}

// Checks the fields, settles the opening cash and lets the engine open the shift. Whether one is
// already open is not asked beforehand; the engine's error says so and picks the answer.
void openShift(http::ResponseWriter& w, http::Request& r, const Deps& deps, const SaleServices& sale) {
  auto f = shiftFields::Read(r);
  if (!f) return writeFailure(w, r, {400, f.error().message()});
  if (!f->WellTyped({"opening_cash"}, {"register_id", "cashier_id"})) return writeFailure(w, r, {400, "invalid JSON"});
  std::string register_id = f->Text("register_id");
  std::string cashier_id = f->Text("cashier_id");
  // Without a named cashier the shift goes to the signed-in user. With neither, the request ends
  // in the 400 below.
  if (cashier_id.empty()) cashier_id = sessionUserID(r);
  if (register_id.empty()) return writeFailure(w, r, {400, "register_id required"});
  if (cashier_id.empty()) return writeFailure(w, r, {400, "cashier_id required"});
  if (auto bad = checkCashier(r, deps, cashier_id)) return writeFailure(w, r, *bad);
  auto asked = f->Amount("opening_cash");
  if (!asked) return writeFailure(w, r, amountFailure(r, asked.error()));
  std::optional<int64_t> opening = *asked;
  // No amount was sent, so the register's last float carries over: a close with 13000 counted and
  // 3000 skimmed leaves 10000 to open with. A register without an earlier float starts at 0. An
  // amount of 0 that was sent is kept as 0 and does not lead here.
  if (!opening) {
    auto carried = pos::LastClosedShiftNewFloat(r.context(), *deps.Db, register_id);
    if (!carried) return writeInternal(w, r, "carried float", carried.error());
    opening = carried->value_or(money::Money()).Minor();
  }
  // Amounts from the request were already held to 0 or more by Amount, so this matters for a
  // carried float.
  if (*opening < 0) return writeFailure(w, r, {400, "opening_cash must be >= 0"});
  auto opened = pos::OpenShift(r.context(), *deps.Db, "", register_id, cashier_id, money::Money::FromMinor(*opening),
                               sessionUserID(r));
  if (!opened) {
    if (Is(opened.error(), pos::ErrUnknownRegister)) {
      return writeFailure(w, r, {404, localizedText(r, "shifts.error.unknown_register")});
    }
    if (Is(opened.error(), pos::ErrShiftAlreadyOpen)) return writeShiftAlreadyOpen(w, r, deps, register_id);
    return writeInternal(w, r, "open shift", opened.error());
  }
  if (wantsJSON(r)) {
    writeSuccessJSON(w, ojson{{"shift_id", opened->ShiftID}, {"success", true}});
  } else {
    writeHTMLBody(w, 200,
                  "<div class='success'>" +
                      tmpl::HTMLEscapeString(l10n::T(l10n::RequestLocale(r), "shifts.open_confirmed").str()) +
                      "</div>");
  }
  // Reached after a successful open alone, and after the answer was written, so nothing that
  // happens in here can change what the client sees.
  dispatchShiftOpened(r.context(), deps, sale, opened->ShiftID, opened->RegisterID, opened->CashierID,
                      opened->OpeningCash.Minor(), opened->OpenedAt);
}

std::string closeSummaryHTML(http::Request& r, const pos::ClosedShift& c, const reports::NoSaleForShiftResult& ns) {
  std::string locale = l10n::RequestLocale(r);
  auto money = [&](money::Money m) { return l10n::FormatMoneyDisplay(m.Minor(), locale); };
  // The longer text adds the skim and the new float. The skim is negated for display, so 3000
  // taken to the safe shows as an amount leaving the drawer.
  std::string summary =
      c.Skim.IsPositive()
          ? l10n::Tf(locale, "shifts.close_success_with_skim", money(c.ExpectedCash), money(c.ClosingCash),
                      money(c.Variance), money(c.Skim.Neg()), money(c.NewFloat))
          : l10n::Tf(locale, "shifts.close_success", money(c.ExpectedCash), money(c.ClosingCash), money(c.Variance));
  std::string html = "<div class='success'>" + tmpl::HTMLEscapeString(summary);
  // The line is left out at zero, which is also what a failed count leaves behind.
  if (ns.Total >= 1) {
    html += "<br>" + tmpl::HTMLEscapeString(l10n::Tf(locale, "shifts.close_no_sale_opens",
                                                      l10n::FormatDecimal(std::to_string(ns.Total), locale)));
  }
  html += "</div>";
  if (!c.ShiftID.empty()) {
    // The id is escaped twice, for two readers: PathEscape keeps it a single path segment, and
    // HTMLEscapeString below keeps the address inside its quoted attribute.
    std::string url = "/api/shifts/" + http::PathEscape(c.ShiftID) + "/close-slip/print";
    // The button, its busy text and the message area are tied together by their ids: htmx puts the
    // print answer into shift-slip-print-msg and shows shift-slip-print-busy while it waits.
    // Renaming one means changing the matching selector.
    html += "<div class='x-report-actions'><button type='button' id='shift-slip-print' class='btn secondary' "
            "hx-post='" +
            tmpl::HTMLEscapeString(url) +
            "' hx-target='#shift-slip-print-msg' hx-swap='innerHTML' hx-indicator='#shift-slip-print-busy' "
            "hx-disabled-elt='this'>" +
            tmpl::HTMLEscapeString(l10n::T(locale, "shifts.close_slip.print").str()) +
            "</button><span id='shift-slip-print-busy' class='htmx-indicator muted' role='status'>" +
            tmpl::HTMLEscapeString(l10n::T(locale, "shifts.close_slip.printing").str()) +
            "</span></div><span id='shift-slip-print-msg' class='x-report-print-msg' aria-live='polite'></span>";
  }
  return html;
}

void closeShift(http::ResponseWriter& w, http::Request& r, const Deps& deps, const SaleServices& sale) {
  // Raised before the body is read and lowered by the guard's destructor on whichever return is
  // taken. It therefore still counts this close while dispatchShiftClosed runs at the end.
  ++shiftClosesInProgress;
  struct lower {
    ~lower() { --shiftClosesInProgress; }
  } guard;
  auto f = shiftFields::Read(r);
  if (!f) return writeFailure(w, r, {400, f.error().message()});
  if (!f->WellTyped({"closing_cash", "skim"}, {"shift_id", "note", "skim_reason", "count_protocol", "manager_pin"})) {
    return writeFailure(w, r, {400, "invalid JSON"});
  }
  pos::CloseShiftInput in;
  in.ShiftID = f->Text("shift_id");
  auto closing = f->Amount("closing_cash");
  if (!closing) return writeFailure(w, r, amountFailure(r, closing.error()));
  auto skim = f->Amount("skim");
  if (!skim) return writeFailure(w, r, amountFailure(r, skim.error()));
  // A missing amount becomes 0. A close without closing_cash is thus recorded as an empty drawer,
  // and a skim beside it fails the comparison below.
  in.ClosingCash = money::Money::FromMinor(closing->value_or(0));
  in.Skim = money::Money::FromMinor(skim->value_or(0));
  in.Note = f->Text("note");
  in.SkimReason = f->Text("skim_reason");
  in.CountProtocol = f->Text("count_protocol");
  if (in.ShiftID.empty()) return writeFailure(w, r, {400, "shift_id required"});
  if (in.ClosingCash.IsNegative()) return writeFailure(w, r, {400, "closing_cash must be >= 0"});
  if (in.Skim.IsNegative()) return writeFailure(w, r, {400, "skim must be >= 0"});
  // Keeps the new float from going below zero, as it is the counted cash less the skim: 13000 -
  // 3000 = 10000.
  if (in.Skim > in.ClosingCash) return writeFailure(w, r, {400, "skim cannot exceed the counted closing cash"});
  if (!in.CountProtocol.empty() && !pos::ValidCountProtocol(in.CountProtocol)) {
    return writeFailure(w, r, {400, "count_protocol must be a flat JSON object of denomination:count"});
  }
  // Approval is asked for just when cash goes to the safe; a plain close needs no PIN. The cheap
  // checks of the fields come first, so a malformed request does not use up a PIN attempt.
  if (in.Skim.IsPositive()) {
    auto ok = approveCashOut(deps, r, f->BodyText("manager_pin"));
    if (auto* no = std::get_if<refusal>(&ok)) return writeFailure(w, r, *no);
    in.ApproverID = std::get<drawerApproval>(ok).approver;
    in.BlockedActorID = std::get<drawerApproval>(ok).blocked;
  }
  // An early look that spares the close for an unknown shift. Its amount is not used, and it does
  // not settle the matter, as the shift may still be closed by someone else before the next call.
  auto open = tills::ShiftsRepo().GetShiftOpeningCash(r.context(), *deps.Db, in.ShiftID);
  if (!open) return writeInternal(w, r, "query shift", open.error());
  if (!*open) return writeFailure(w, r, {404, std::string(kShiftGone)});
  // The actor is whoever is signed in, even when someone else's PIN approved the skim.
  in.ActorID = sessionUserID(r);
  // The engine closes only a shift still open, so of two closes at once the
  // second ends here with nothing written.
  auto closed = pos::CloseShift(r.context(), *deps.Db, in);
  if (!closed) {
    if (Is(closed.error(), tills::ErrShiftNotOpen)) return writeFailure(w, r, {404, std::string(kShiftGone)});
    return writeInternal(w, r, "close shift", closed.error());
  }
  reports::NoSaleForShiftResult no_sale;
  // Counted after the close, so a failure here must not turn the answer into an error: the shift
  // is closed, and a client told otherwise would try again.
  if (auto ns = reports::ReportsRepo().NoSaleForShift(r.context(), *deps.Db, in.ShiftID)) {
    no_sale = std::move(*ns);
  } else {
    logging::L().Errorf("shift close: no-sale opens for {}: {}", in.ShiftID, ns.error());
  }
  if (wantsJSON(r)) {
    ojson data;
    data["success"] = true;
    // Zero figures are left out of the answer. After an exact count there is no "variance" member,
    // so a reader must take a missing figure as 0.
    auto put = [&](const char* key, int64_t v) {
      if (v != 0) data[key] = v;
    };
    data["shift_id"] = closed->ShiftID;
    put("expected_cash", closed->ExpectedCash.Minor());
    put("closing_cash", closed->ClosingCash.Minor());
    put("variance", closed->Variance.Minor());
    put("skim", closed->Skim.Minor());
    put("new_float", closed->NewFloat.Minor());
    put("no_sale_count", no_sale.Total);
    if (!no_sale.Operators.empty()) {
      ojson ops = ojson::array();
      for (const auto& o : no_sale.Operators) {
        ops.push_back({{"cashier_id", o.CashierID}, {"display_name", o.DisplayName}, {"count", o.Count}});
      }
      data["no_sale_operators"] = std::move(ops);
    }
    writeSuccessJSON(w, data);
  } else {
    writeHTMLBody(w, 200, closeSummaryHTML(r, *closed, no_sale));
  }
  dispatchShiftClosed(r.context(), deps, sale, *closed);
}

// The sign of the amount decides the path. Cash put in is recorded under the signed-in user; cash
// taken out needs an approval and then the fiscal gate before anything is written.
void recordAdjustment(http::ResponseWriter& w, http::Request& r, const Deps& deps, const SaleServices& sale) {
  auto f = shiftFields::Read(r);
  if (!f) return writeFailure(w, r, {400, f.error().message()});
  if (!f->WellTyped({"amount"}, {"shift_id", "type", "reason", "manager_pin"})) {
    return writeFailure(w, r, {400, "invalid JSON"});
  }
  std::string user = sessionUserID(r);
  if (user.empty()) return writeFailure(w, r, {401, "authentication required"});
  std::string shift_id = f->Text("shift_id"), type = f->Text("type"), reason = f->Text("reason");
  // The lower bound is negative here, unlike in the other handlers, because cash going out is sent
  // with a minus sign.
  auto asked = f->Amount("amount", -money::kMaxAmountMinor);
  if (!asked) return writeFailure(w, r, amountFailure(r, asked.error()));
  // An absent amount becomes 0 and is then refused by the non-zero check.
  int64_t amount = asked->value_or(0);
  if (shift_id.empty()) return writeFailure(w, r, {400, "shift_id required"});
  if (type != "payout" && type != "adjustment" && type != "skim") {
    return writeFailure(w, r, {400, "type must be 'payout', 'adjustment' or 'skim'"});
  }
  if (amount == 0) return writeFailure(w, r, {400, "amount must be non-zero"});
  if (TrimSpace(reason).empty()) return writeFailure(w, r, {400, "reason required"});
  // Payout and skim take cash out by definition, so a positive amount is refused instead of having
  // its sign turned. Just "adjustment" may go either way.
  if (type == "payout" && amount > 0) return writeFailure(w, r, {400, "a payout amount must be negative"});
  if (type == "skim" && amount > 0) return writeFailure(w, r, {400, "a skim amount must be negative"});
  drawerApproval who{user, ""};
  // For cash put in, this stays as constructed and still reaches auditCashAdjustmentOverride. Its
  // default decision must therefore not be kOverride, or each such adjustment would be marked as
  // unsigned.
  signing::FiscalGateAnswer verdict;
  if (amount < 0) {
    auto ok = approveCashOut(deps, r, f->BodyText("manager_pin"));
    if (auto* no = std::get_if<refusal>(&ok)) return writeFailure(w, r, *no);
    who = std::get<drawerApproval>(ok);
    auto gate = cashAdjustmentFiscalGate(w, r, deps, sale);
    if (!gate) return;
    verdict = *gate;
  }
  auto id = pos::RecordCashAdjustment(r.context(), *deps.Db, shift_id, type, money::Money::FromMinor(amount), reason,
                                      who.approver, who.blocked);
  if (!id) {
    // The shift is not looked up beforehand, so an unknown or closed one is noticed here, by the
    // write itself.
    if (Is(id.error(), tills::ErrShiftNotOpen)) return writeFailure(w, r, {404, std::string(kShiftGone)});
    return writeInternal(w, r, "record cash adjustment", id.error());
  }
  // Comes after the write because the marker refers to the adjustment by its id.
  auditCashAdjustmentOverride(deps, verdict, *id, who.approver);
  if (wantsJSON(r)) return writeSuccessJSON(w, ojson{{"adjustment_id", *id}, {"success", true}});
  writeHTMLBody(w, 200,
                "<div class='success'>" +
                    tmpl::HTMLEscapeString(l10n::T(l10n::RequestLocale(r), "shifts.adjustment_confirmed").str()) +
                    "</div>");
}

// The shop's wording of the notice, unless it lost or doubled its one
// placeholder: then the built-in English text.
std::string pfandMessage(std::string_view locale) {
  std::string text = l10n::T(locale, "pfand.recorded").str();
  size_t first = text.find("%s");
  // The text passes if its first percent sign is the one of "%s" and no other follows. "Paid %s"
  // is kept; "Paid" and "%s of 100%" both give way to the English text. The caller relies on this
  // when it replaces the placeholder without checking that it was found.
  bool one = first != std::string::npos && text.find('%', first + 2) == std::string::npos &&
             text.find('%') == first;
  return one ? text : std::string("Deposit refund recorded: %s");
}

// Stricter than a plain adjustment: a manager's PIN is needed with each request, even from a
// signed-in manager. The request names neither register nor shift; both follow from the till's own
// settings.
void recordDepositReturn(http::ResponseWriter& w, http::Request& r, const Deps& deps, const SaleServices& sale) {
  auto f = shiftFields::Read(r);
  if (!f) return writeFailure(w, r, {400, f.error().message()});
  if (!f->WellTyped({"amount"}, {"manager_pin"})) return writeFailure(w, r, {400, "invalid JSON"});
  auto asked = f->Amount("amount");
  if (!asked) return writeFailure(w, r, amountFailure(r, asked.error()));
  int64_t amount = asked->value_or(0);
  // The client sends the deposit as a positive amount, and the sign is turned at the write: 250 is
  // recorded as a payout of -250.
  if (amount < 1) return writeFailure(w, r, {400, "amount must be greater than zero"});
  std::string user = sessionUserID(r);
  if (user.empty()) return writeFailure(w, r, {401, "authentication required"});
  std::string pin(TrimSpace(f->BodyText("manager_pin")));
  if (pin.empty()) return writeFailure(w, r, {403, std::string(kManagerPINRequired)});
  // Without an authentication service no PIN can be checked, so the payout is refused as if the
  // PIN had been wrong.
  if (!deps.AuthSvc) return writeFailure(w, r, {403, std::string(kManagerPINRequired)});
  auto manager = deps.AuthSvc->AuthorizeManager(r.context(), pin);
  if (!manager) {
    bool locked = Is(manager.error(), auth::ErrTooManyAttempts);
    return writeFailure(w, r, {locked ? 429 : 403, std::string(kManagerPINRequired)});
  }
  auto register_id = pos::ResolveTillRegisterID(r.context(), *deps.Db, settings::SettingsRepo(*deps.Db));
  if (!register_id) {
    // With more than one possible register the till does not guess, since the payout would count
    // against the wrong drawer's cash.
    if (Is(register_id.error(), pos::ErrTillRegisterAmbiguous)) {
      return writeFailure(w, r, {409, "this till's register is not set — choose it in Settings > Tills before "
                                      "recording a payout"});
    }
    return writeInternal(w, r, "resolve till register", register_id.error());
  }
  auto shift = tills::ShiftsRepo().CurrentOpenShiftForRegister(r.context(), *deps.Db, *register_id);
  if (!shift) return writeInternal(w, r, "current open shift", shift.error());
  if (!*shift) return writeFailure(w, r, {404, std::string(kShiftGone)});
  // Asked last before the write, once approval, register and shift are settled.
  auto gate = cashAdjustmentFiscalGate(w, r, deps, sale);
  if (!gate) return;
  // The manager pays the deposit out; the signed-in user is named as the one
  // the manager stood in for.
  auto id = pos::RecordCashAdjustment(r.context(), *deps.Db, (*shift)->ID, "payout", money::Money::FromMinor(-amount),
                                      kPfandReason, manager->ID, user == manager->ID ? "" : user);
  if (!id) {
    if (Is(id.error(), tills::ErrShiftNotOpen)) return writeFailure(w, r, {404, std::string(kShiftGone)});
    return writeInternal(w, r, "record deposit return", id.error());
  }
  auditCashAdjustmentOverride(deps, *gate, *id, manager->ID);
  if (wantsJSON(r)) return writeSuccessJSON(w, ojson{{"adjustment_id", *id}, {"success", true}});
  std::string locale = l10n::RequestLocale(r);
  // The wording is escaped first and the amount put in afterwards. The other way round, the bdi
  // tags would be escaped too and show up as text. The tags keep the amount's reading direction
  // apart from the sentence around it in right-to-left languages.
  std::string message = tmpl::HTMLEscapeString(pfandMessage(locale));
  message.replace(message.find("%s"), 2,
                  "<bdi>" + tmpl::HTMLEscapeString(l10n::FormatMoneyDisplay(amount, locale)) + "</bdi>");
  // The out-of-band swap makes htmx fill the element with the id pfand-notice wherever it stands
  // on the page, whatever target the request itself had.
  writeHTMLBody(w, 200,
                "<div id='pfand-notice' hx-swap-oob='innerHTML'><div class='pos-notice success' role='status' "
                "data-dismiss-ms='8000'><span class='notice-text'>" +
                    message + "</span><button type='button' class='notice-dismiss' aria-label='" +
                    tmpl::HTMLEscapeString(l10n::T(locale, "notice.dismiss").str()) + "'>✕</button></div></div>");
}

}  // namespace

// The handlers hold references to deps and sale, so both must live as long as the router. The
// routes ask for no more than a signed-in user; rights and PINs for cash going out are checked
// inside the handlers.
void registerShiftsAPI(auth::Router& router, const Deps& deps, const SaleServices& sale) {
  router.Handle(
      "POST /api/shifts/open",
      [&deps, &sale](http::ResponseWriter& w, http::Request& r) { openShift(w, r, deps, sale); },
      auth::kSignedInRoute);
  router.Handle(
      "POST /api/shifts/close",
      [&deps, &sale](http::ResponseWriter& w, http::Request& r) { closeShift(w, r, deps, sale); },
      auth::kSignedInRoute);
  router.Handle(
      "POST /api/shifts/adjustment",
      [&deps, &sale](http::ResponseWriter& w, http::Request& r) { recordAdjustment(w, r, deps, sale); },
      auth::kSignedInRoute);
  router.Handle(
      "POST /api/shifts/pfandrueckgabe",
      [&deps, &sale](http::ResponseWriter& w, http::Request& r) { recordDepositReturn(w, r, deps, sale); },
      auth::kSignedInRoute);
}

}  // namespace cv::pages::shifts
