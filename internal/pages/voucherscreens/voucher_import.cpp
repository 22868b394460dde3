/*
 * Imports voucher balances from an uploaded file in two posts to the same route. The first parses
 * the file and answers a preview, with a confirm form that carries the file's bytes and their
 * SHA-256. The second, marked commit=1, checks and parses those bytes again and creates the
 * vouchers in one transaction. The server keeps nothing between the two, so a code may have been
 * taken since the preview and is then reported as a rejected row.
 */
#include "internal/pages/voucherscreens/voucher_import.h"

#include <openssl/evp.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "catimport/importparse/voucher_balances.h"
#include "catimport/upload/upload.h"
#include "internal/auth/middleware.h"
#include "internal/auth/router.h"
#include "internal/base/base64.h"
#include "internal/base/hex.h"
#include "internal/base/html_escape.h"
#include "internal/base/text.h"
#include "internal/base/time.h"
#include "internal/clock/clock.h"
#include "internal/db/db.h"
#include "internal/db/uuid.h"
#include "internal/l10n/currency.h"
#include "internal/l10n/numbers.h"
#include "internal/l10n/request_locale.h"
#include "internal/l10n/translate.h"
#include "internal/logging/logger.h"
#include "internal/pages/audit_row.h"
#include "internal/pages/authz.h"
#include "internal/pages/deps.h"
#include "internal/pages/errors.h"
#include "internal/render/render.h"
#include "internal/vouchers/voucher_repo.h"
#include "platform/http/request.h"
#include "platform/http/response.h"

namespace cv::pages::voucherscreens {

namespace {

using importparse::VoucherBalanceItem;
using importparse::VoucherBalanceRowIssue;
using Issues = std::vector<VoucherBalanceRowIssue>;

// 384 KiB for the whole request. The confirm step sends the file as base64, four bytes for every
// three, and that growth counts against this limit too.
constexpr int64_t kImportBodyBytes = 393216;
// How much of the form may stay in memory; a file that was spilled to disk instead is read back by
// fileBytes.
constexpr int64_t kImportFormMemory = 262144;

// A code as the log may name it: its last four characters and its length.
std::string maskedCode(std::string_view code) {
  // Counts characters rather than bytes, and DecodeRune moves i past a whole one, so the cut never
  // splits a character. "GV-12345" has 8, so 4 are skipped and the log shows "…2345 (8
  // characters)". A code of four or fewer is shown whole.
  const size_t runes = RuneCount(code);
  size_t i = 0, skipped = 0;
  while (i < code.size() && runes - skipped > 4) {
    DecodeRune(code, i);
    ++skipped;
  }
  return fmt::format("…{} ({} characters)", code.substr(i), runes);
}

// An error's text with every code of the file in it masked.
std::string withoutCodes(const Error& err, const std::vector<VoucherBalanceItem>& items) {
  std::string text = err.message();
  for (const auto& item : items) {
    // An empty code would match at every position, and the loop below would insert masks without
    // end.
    if (item.Code.empty()) continue;
    const std::string masked = maskedCode(item.Code);
    // The search goes on behind the mask, not at its start: the mask of a short code contains the
    // code itself ("AB" becomes "…AB (2 characters)") and would be found again forever.
    for (size_t at = 0; (at = text.find(item.Code, at)) != std::string::npos; at += masked.size()) {
      text.replace(at, item.Code.size(), masked);
    }
  }
  return text;
}

// Ends the request: the content type and status must be set before the notice's body is written,
// and callers return right after it.
void notice(http::ResponseWriter& w, std::string_view locale, int status, std::string_view key) {
  w.header().Set("Content-Type", "text/html; charset=utf-8");
  w.WriteHeader(status);
  render::RenderNotice(w, locale, "error", key);
}

std::string esc(std::string_view s) { return EscapeHTML(s); }

std::string translateVoucherBalanceIssue(std::string_view locale, std::string_view reason) {
  // Each reason listed needs a text under "vouchers_import.status."; a new reason must be added
  // here as well, or the user sees only the general text and the log gets a warning.
  static constexpr std::string_view kKnown[] = {"missing_code",         "single_purpose",       "not_active",
                                                "bad_balance",          "non_positive_balance", "duplicate_code_in_file",
                                                "code_exists",          "check_failed"};
  for (std::string_view known : kKnown) {
    if (reason == known) return l10n::T(locale, fmt::format("vouchers_import.status.{}", reason)).str();
  }
  logging::L().Warnf("[vouchers-import] unrecognised issue reason code {}", Quote(reason));
  return l10n::T(locale, "vouchers_import.status.unknown_issue").str();
}

std::string writeVoucherIssuesTable(std::string_view locale, const Issues& issues) {
  // No issues give an empty string, so callers can append the result untested.
  if (issues.empty()) return "";
  std::string out = fmt::format(
      R"(<p class="muted">{}</p><table class="table vouchers-import-issues" data-testid="vouchers-import-issues"><thead><tr><th scope="col">{}</th><th scope="col">{}</th></tr></thead><tbody>)",
      esc(l10n::LocalizeDigits(l10n::Tf(locale, "vouchers_import.rejected_summary", static_cast<int64_t>(issues.size())),
                               locale)),
      esc(l10n::T(locale, "vouchers_import.col.code").str()), esc(l10n::T(locale, "vouchers_import.col.reason").str()));
  for (const auto& i : issues) {
    // Codes are taken from the uploaded file, so they are escaped. The ltr direction keeps a
    // code's characters in order on a right-to-left page, and data-reason keeps the untranslated
    // reason.
    out += fmt::format(R"(<tr class="muted" data-reason="{}"><td dir="ltr">{}</td><td>{}</td></tr>)", esc(i.Reason),
                       i.Code.empty() ? "—" : esc(i.Code), esc(translateVoucherBalanceIssue(locale, i.Reason)));
  }
  return out + "</tbody></table>";
}

std::string summary(std::string_view locale, std::string_view key, int64_t count, int64_t total) {
  // The count in the locale's digits, as the money already is.
  return l10n::LocalizeDigits(l10n::Tf(locale, key, count, l10n::FormatMoneyDisplay(total, locale)), locale);
}

// The sent file's bytes, from memory or from the form's spilled copy.
Result<std::string> fileBytes(const http::FileHeader& h) {
  if (h.memory) return *h.memory;
  // A part with neither memory nor a spilled copy counts as an empty file, not as an error.
  if (!h.temp_path) return std::string();
  auto f = upload::FileUpload::Open(*h.temp_path);
  if (!f) return Fail(f.error());
  std::string out(static_cast<size_t>((*f)->Size()), '\0');
  auto n = upload::ReadFull(**f, std::span<char>(out.data(), out.size()));
  if (!n) return Fail(n.error());
  // Cut to what was really read, so that a short read leaves no zero bytes at the end for the
  // parser.
  out.resize(*n);
  return out;
}

std::string renderVoucherImportPreview(std::string_view locale, std::string_view bytes,
                                       const std::vector<VoucherBalanceItem>& items, const Issues& issues) {
  // Sums the accepted items only; rejected rows appear in the table, not in the total.
  int64_t total = 0;
  for (const auto& i : items) total += i.BalanceMinor;
  std::string out = fmt::format(R"(<div class="card" id="vouchers-import-preview" data-testid="vouchers-import-preview"><p>{}</p>)",
                                esc(summary(locale, "vouchers_import.preview_summary", static_cast<int64_t>(items.size()), total)));
  out += writeVoucherIssuesTable(locale, issues);
  // The confirm form is offered only when something can be imported. It carries the whole file
  // rather than the accepted rows: base64 lets any bytes survive a text field, and the digest lets
  // the commit notice a change.
  if (!items.empty()) {
    out += fmt::format(
        R"(<form id="vouchers-import-confirm-form" hx-post="/api/vouchers/import" hx-encoding="multipart/form-data" )"
        R"(hx-target="#vouchers-import-result" hx-swap="innerHTML" hx-indicator="#vouchers-import-busy" )"
        R"(hx-disabled-elt="find button[type=submit]"><input type="hidden" name="commit" value="1">)"
        R"(<input type="hidden" name="file_b64" value="{}"><input type="hidden" name="file_sha256" value="{}">)"
        R"(<button type="submit" class="btn btn-primary" data-testid="vouchers-import-confirm">{}</button></form>)",
        Base64Encode(bytes), SHA256Hex(bytes), esc(l10n::T(locale, "vouchers_import.confirm_btn").str()));
  } else {
    out += fmt::format(R"(<p class="muted">{}</p>)", esc(l10n::T(locale, "vouchers_import.no_valid_rows").str()));
  }
  return out + "</div>";
}

// The items not yet on the till, and an issue for each that is or cannot be told.
std::vector<VoucherBalanceItem> splitExistingVoucherCodes(const Context& ctx, db::DB& db,
                                                          const std::vector<VoucherBalanceItem>& items, Issues& issues) {
  std::vector<VoucherBalanceItem> fresh;
  vouchers::VoucherRepo repo;
  for (const auto& item : items) {
    // Not found is the good case here. The split shapes only what the preview shows: the commit
    // parses the whole file again and tries each item itself, including one whose check failed
    // here.
    auto found = repo.GetVoucherBalance(ctx, db, item.Code);
    if (!found && Is(found.error(), vouchers::ErrVoucherNotFound)) {
      fresh.push_back(item);
    } else if (found) {
      issues.push_back({item.RowNum, item.Code, "code_exists"});
    } else {
      logging::L().Errorf("[vouchers-import] preview existence check for {}: {}", maskedCode(item.Code),
                          withoutCodes(found.error(), items));
      issues.push_back({item.RowNum, item.Code, "check_failed"});
    }
  }
  return fresh;
}

struct committed {
  int64_t created = 0;
  int64_t total = 0;
  Issues exists;
};

// Every voucher of the file that can be made, in one transaction, or none.
Result<committed> commitVoucherBalanceImport(const Context& ctx, db::DB& db,
                                             const std::vector<VoucherBalanceItem>& items) {
  // Nothing is in force until the Commit at the end; every failing return before it leaves the
  // transaction uncommitted.
  auto tx = db.Begin(ctx);
  if (!tx) return Fail(Errorw("begin voucher import transaction: " + tx.error().message(), {tx.error()}));
  // Taken once, so that all vouchers of one import and their transactions carry the same time.
  const std::string now = FormatRFC3339UTC(clock::Now());
  const std::string currency = l10n::ActiveCurrency().Code;
  vouchers::VoucherRepo repo;
  committed out;
  for (const auto& item : items) {
    // The file's balance serves as both the original amount and the balance: an item of 3000 minor
    // units starts as 3000 of 3000.
    vouchers::Voucher v{.ID = item.Code,
                        .HolderLabel = item.HolderLabel,
                        .OriginalAmountMinor = item.BalanceMinor,
                        .BalanceMinor = item.BalanceMinor,
                        .Currency = currency,
                        .VoucherType = "multi_purpose",
                        .Purpose = "multi_purpose",
                        .Status = std::string(vouchers::kStatusActive),
                        .CreatedAt = now};
    // A code already on the till is noted and the import goes on with the next item; any other
    // store error ends the whole import.
    if (auto st = repo.CreateVoucher(ctx, *tx, v); !st) {
      if (Is(st.error(), vouchers::ErrVoucherIDExists)) {
        out.exists.push_back({item.RowNum, item.Code, "code_exists"});
        continue;
      }
      // The message is masked, while the store's own error goes along as the cause so that callers
      // can still tell what kind it was.
      return Fail(Errorw(fmt::format("create voucher {}: {}", maskedCode(item.Code), withoutCodes(st.error(), items)),
                         {st.error()}));
    }
    auto id = db::NewUUID();
    if (!id) return Fail(Wrap(id.error(), "record voucher transaction"));
    // Records the full balance as issued, so the voucher's transactions account for the amount it
    // starts with.
    if (auto st = repo.RecordVoucherTransaction(
            ctx, *tx, {.ID = *id, .VoucherID = item.Code, .Type = "issue", .AmountMinor = item.BalanceMinor, .CreatedAt = now});
        !st) {
      return Fail(Errorw(
          fmt::format("record voucher transaction {}: {}", maskedCode(item.Code), withoutCodes(st.error(), items)),
          {st.error()}));
    }
    // Counted only once both the voucher and its transaction are written, so skipped codes enter
    // neither figure.
    ++out.created;
    out.total += item.BalanceMinor;
  }
  if (auto st = tx->Commit(); !st) {
    return Fail(Errorw("commit voucher import: " + withoutCodes(st.error(), items), {st.error()}));
  }
  return out;
}

void handleVoucherImport(http::ResponseWriter& w, http::Request& r, const Deps& deps) {
  const std::string locale = l10n::ResolveLocale(w, r);
  // The right and the till's role are settled before the upload is read, so a refused request
  // costs no parsing.
  if (!canPerform(deps, r, "settings")) return notice(w, locale, 403, "common.error.manager_or_admin_required");
  const Context& ctx = r.context();
  // Opening balances are the shop's money: the main till keeps them.
  if (!deps.SyncPrimaryURL(ctx).empty()) return notice(w, locale, 409, "import.error.replica_use_primary");
  // Must come before the form is parsed, since parsing is what reads the body.
  r.LimitBody(kImportBodyBytes);
  if (auto st = r.ParseMultipartForm(kImportFormMemory); !st || !r.multipart_form()) {
    return notice(w, locale, 400, "vouchers_import.error.invalid_upload");
  }
  const http::Values& form = r.multipart_form()->value;
  const bool commit = form.Get("commit") == "1";
  std::string bytes;
  // A commit without file_b64 falls through to the file field, so a file can also be imported
  // directly, without a preview.
  if (commit && !form.Get("file_b64").empty()) {
    auto decoded = Base64Decode(form.Get("file_b64"));
    // The file comes back as it was previewed, or not at all.
    if (!decoded || SHA256Hex(*decoded) != form.Get("file_sha256")) {
      return notice(w, locale, 400, "vouchers_import.error.invalid_upload");
    }
    bytes = std::move(*decoded);
  } else {
    auto fh = r.FormFile("file");
    // Browsers send an untouched file input as a part with no name and no bytes. An empty file
    // that does have a name goes on to the parser.
    if (!fh || ((*fh)->filename.empty() && (*fh)->size == 0)) {
      return notice(w, locale, 400, "vouchers_import.error.file_required");
    }
    auto read = fileBytes(**fh);
    if (!read) return notice(w, locale, 400, "vouchers_import.error.invalid_upload");
    bytes = std::move(*read);
  }

  upload::MemoryUpload file(bytes);
  // The currency's decimals fix what a minor unit is: with two of them, 12.50 is 1250.
  auto parsed = importparse::ParseVoucherBalances(file, l10n::ActiveCurrency().Decimals);
  if (!parsed) {
    // A missing code column gets its own notice because the user can mend that in the file; other
    // parse errors are detailed in the log only.
    if (Is(parsed.error(), importparse::ErrNoVoucherCodeColumn)) {
      return notice(w, locale, 400, "vouchers_import.error.no_code_column");
    }
    logging::L().Infof("[vouchers-import] parse: {}", parsed.error());
    return notice(w, locale, 400, "vouchers_import.error.invalid_upload");
  }
  // The parser's issues come first; codes found to exist, in the preview or at the commit, are
  // added behind them.
  Issues issues = std::move(parsed->Issues);
  w.header().Set("Content-Type", "text/html; charset=utf-8");
  if (!commit) {
    auto fresh = splitExistingVoucherCodes(ctx, *deps.Db, parsed->Items, issues);
    w.WriteHeader(200);
    w.Write(renderVoucherImportPreview(locale, bytes, fresh, issues))
        .Ignore("the client hung up; there is no one left to answer");
    return;
  }
  auto done = commitVoucherBalanceImport(ctx, *deps.Db, parsed->Items);
  if (!done) {
    // When this returns true the answer has already been written, so nothing more may be sent.
    if (answerIfNoSpace(w, r, done.error(), "vouchers-import")) return;
    logging::L().Errorf("[vouchers-import] commit: {}", done.error());
    return notice(w, locale, 500, "vouchers_import.error.server");
  }
  issues.insert(issues.end(), done->exists.begin(), done->exists.end());
  // Written after the commit and on a background context, so a client that hangs up cannot cancel
  // it. A failure is only logged, because the vouchers are already in force.
  if (auto st = writeAudit(Context::Background(), *deps.Db, auth::UserID(r), "", "voucher", "-", "import",
                           {{"rows", done->created}, {"total_minor", done->total}, {"rejected", issues.size()}});
      !st)
    logging::L().Warnf("audit import: {}", st.error());
  // With no voucher created the notice is styled as an error but keeps status 200, since htmx by
  // default does not swap in an error response. The HX-Trigger header, sent only when something
  // was created, raises an event in the page and must be set before WriteHeader.
  const bool any = done->created > 0;
  if (any) w.header().Set("HX-Trigger", "vouchers-imported");
  w.WriteHeader(200);
  w
      .Write(fmt::format(
          R"(<div class="pos-notice {}" role="{}" data-testid="vouchers-import-result-notice"><span class="notice-text">{}</span></div>{})",
          any ? "success" : "error", any ? "status" : "alert",
          esc(summary(locale, "vouchers_import.result_summary", done->created, done->total)),
          writeVoucherIssuesTable(locale, issues)))
      .Ignore("the client hung up; there is no one left to answer");
}

}  // namespace

// One route serves both preview and commit. It asks only for a signed-in user; the settings right
// is checked in the handler. The handler holds deps by reference, so deps must outlive the router.
void registerVoucherImport(auth::Router& router, const Deps& deps) {
  router.Handle(
      "POST /api/vouchers/import",
      [&deps](http::ResponseWriter& w, http::Request& r) { handleVoucherImport(w, r, deps); }, auth::kSignedInRoute);
}

}  // namespace cv::pages::voucherscreens
