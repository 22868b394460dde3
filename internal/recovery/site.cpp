/*
 * Answers the recovery site's requests: the failure page, the health probe, the retry and the two
 * safe mode routes. SiteHandler moves its parameters into one shared Site, binds the methods to
 * routes and puts the LAN guard in front of them. The list and the export take the same path:
 * check the peer, ask the journal for today's sales, then format them. Retry restarts nothing
 * itself; it raises a flag in Events for the waiting Serve. What requests change together lives in
 * Events, under two locks that are never held at once.
 */
#include <time.h>

#include "internal/auth/middleware.h"
#include "internal/base/time.h"
#include "internal/clock/clock.h"
#include "internal/db/db.h"
#include "internal/render/funcs.h"
#include "internal/l10n/request_locale.h"
#include "internal/l10n/translate.h"
#include "internal/languard/ip.h"
#include "internal/logging/logger.h"
#include "internal/recovery/recovery_internal.h"
#include "internal/sales/sales_repo.h"
#include "platform/http/http.h"
#include "platform/http/mux.h"
#include "platform/template/template.h"

namespace cv::recovery {

namespace {

// The limit for the list and the export alike: of 1200 sales in a day both hold the newest 1000.
constexpr int kSafeModeRows = 1000;
constexpr std::string_view kSafeModeUnavailable = "safe mode is temporarily unavailable";

// Today as the sales store keeps local dates.
std::string localToday() {
  std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  std::tm tm{};
  localtime_r(&now, &tm);
  // tm_year counts from 1900 and tm_mon from 0, so 126, 11 and 16 give "2026-12-16".
  return fmt::format("{:04d}-{:02d}-{:02d}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
}

// Parsed for each request, because the template functions are made for the request's locale.
Result<tmpl::Set> parsePage(std::string name, std::string text, std::string_view locale) {
  return tmpl::Set::ParseText(std::move(name), std::move(text), render::FuncsFor(locale));
}

// Sends 200 before the body, so callers must have the whole page rendered by then.
void writeHTML(http::ResponseWriter& w, std::string_view body) {
  w.header().Set("Content-Type", "text/html; charset=utf-8");
  w.header().Set("Cache-Control", "no-store");
  w.WriteHeader(200);
  w.Write(body).Ignore("the client hung up; there is no one left to answer");
}

// A field a spreadsheet would run as a formula is kept as text.
std::string formulaSafe(std::string_view s) {
  // A lone "-" is no formula and stays as it is, while "-5" becomes "'-5".
  if (s.empty() || s == "-") return std::string(s);
  char c = s.front();
  if (c == '\t' || c == '\r' || c == '+' || c == '-' || c == '=' || c == '@') return "'" + std::string(s);
  return std::string(s);
}

void appendField(std::string& out, std::string_view f) {
  // A comma, quote or line break would split the field or record, so such a field is quoted and
  // its quotes are doubled: a"b becomes "a""b". A leading space or tab forces quotes too, and an
  // empty field stays empty.
  bool quote = f.find_first_of(",\"\r\n") != std::string_view::npos ||
               (!f.empty() && (f.front() == ' ' || f.front() == '\t'));
  if (!quote) {
    out += f;
    return;
  }
  out += '"';
  for (char c : f) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
}

void appendRecord(std::string& out, std::initializer_list<std::string_view> fields) {
  bool first = true;
  for (std::string_view f : fields) {
    if (!first) out += ',';
    first = false;
    appendField(out, f);
  }
  out += '\n';
}

class Site {
 public:
  explicit Site(SiteParams p) : p_(std::move(p)) {}

  // The 503 tells a probe that the till is not in normal service; the header tells this state from
  // any other 503.
  void Healthz(http::ResponseWriter& w, http::Request&) {
    w.header().Set("X-CV-Mode", "recovery");
    w.header().Set("Content-Type", "text/plain; charset=utf-8");
    w.header().Set("Cache-Control", "no-store");
    w.WriteHeader(503);
    w.Write("recovery mode\n").Ignore("the client hung up; there is no one left to answer");
  }

  void Page(http::ResponseWriter& w, http::Request& r) {
    std::string locale = l10n::ResolveLocale(w, r);
    bool loopback = isLoopbackPeer(r);
    auto set = parsePage("recovery", recoveryPageText(), locale);
    if (!set) {
      http::PlainError(w, set.error().message(), 500);
      return;
    }
    // At most one of the two safe mode flags below is true: the first on the till, the second on
    // another device. Without a database both are false.
    bool offered = p_.safe_db != nullptr;
    tmpl::Map data{{"Message", l10n::T(locale, messageKey(p_.c.kind)).str()},
                   // The error text may name paths and internals: only the
                   // till itself shows it; other devices get the code for support.
                   {"Detail", loopback ? p_.c.detail : std::string()},
                   {"RefCode", p_.c.ref_code},
                   {"SafeModeAvailable", offered && loopback},
                   {"SafeModeElsewhere", offered && !loopback}};
    auto body = set->ExecuteToString("recovery", tmpl::Value(std::move(data)));
    if (!body) {
      http::PlainError(w, body.error().message(), 500);
      return;
    }
    writeHTML(w, *body);
  }

  void Retry(http::ResponseWriter& w, http::Request& r) {
    // A page elsewhere must not be able to restart the boot loop.
    if (!auth::SameOriginRequest(r)) {
      http::PlainError(w, http::StatusText(403), 403);
      return;
    }
    auto& ev = *p_.events;
    {
      // The check and the new time share one lock, so two requests at the same moment cannot both
      // pass. A refused request does not move the time: after a retry at 0 s, one at 1.5 s is
      // refused and one at 2 s is accepted.
      std::lock_guard lock(ev.limiter_mu);
      auto now = std::chrono::steady_clock::now();
      if (ev.last_retry && now - *ev.last_retry < kRetrySpacing) {
        w.WriteHeader(429);
        return;
      }
      ev.last_retry = now;
    }
    {
      std::lock_guard lock(ev.mu);
      ev.retry = true;  // one already waiting: this one is the same retry
    }
    ev.cv.notify_all();
    // Serve may already be shutting down at this point; its grace period leaves time for this
    // answer to go out.
    w.WriteHeader(202);
  }

  void SafeMode(http::ResponseWriter& w, http::Request& r) {
    if (!thisDevice(w, r)) return;
    // safe_db is not null here, because SiteHandler registers this route and the export only when
    // there is a database.
    auto rows = p_.journal(r.context(), *p_.safe_db, localToday(), kSafeModeRows);
    if (!rows) {
      logging::L().Errorf("recovery mode: safe-mode list sales: {}", rows.error());
      http::PlainError(w, kSafeModeUnavailable, 500);
      return;
    }
    std::string locale = l10n::ResolveLocale(w, r);
    auto set = parsePage("safemode", safeModePageText(), locale);
    if (!set) {
      logging::L().Errorf("recovery mode: parse safe-mode template: {}", set.error());
      http::PlainError(w, kSafeModeUnavailable, 500);
      return;
    }
    tmpl::List entries;
    for (const auto& e : *rows) {
      entries.push_back(tmpl::Value(
          tmpl::Map{{"ReceiptNo", e.ReceiptNo}, {"Total", e.Total}, {"CreatedAt", e.CreatedAt}}));
    }
    // Rendered whole first, so a failure is not a half page under 200.
    auto body = set->ExecuteToString("safemode", tmpl::Value(tmpl::Map{{"Entries", std::move(entries)}}));
    if (!body) {
      logging::L().Errorf("recovery mode: render safe-mode template: {}", body.error());
      http::PlainError(w, kSafeModeUnavailable, 500);
      return;
    }
    writeHTML(w, *body);
  }

  void Export(http::ResponseWriter& w, http::Request& r) {
    if (!thisDevice(w, r)) return;
    auto rows = p_.journal(r.context(), *p_.safe_db, localToday(), kSafeModeRows);
    if (!rows) {
      logging::L().Errorf("recovery mode: safe-mode export: {}", rows.error());
      http::PlainError(w, kSafeModeUnavailable, 500);
      return;
    }
    w.header().Set("Content-Type", "text/csv; charset=utf-8");
    w.header().Set("Content-Disposition", "attachment; filename=\"sales-today-safe-mode.csv\"");
    w.header().Set("Cache-Control", "no-store");
    w.WriteHeader(200);
    // The 200 is already out, so a failed write can only be logged.
    if (auto st = w.Write(safeModeCSV(*rows)); !st) {
      logging::L().Errorf("recovery mode: flush safe-mode CSV: {}", st.error());
    }
  }

 private:
  // On false the 403 has already been written, so the caller must return without writing anything
  // more.
  bool thisDevice(http::ResponseWriter& w, const http::Request& r) {
    if (isLoopbackPeer(r)) return true;
    http::PlainError(w, "safe mode is only reachable from this device", 403);
    return false;
  }

  SiteParams p_;
};

}  // namespace

bool isLoopbackPeer(const http::Request& r) {
  std::string_view addr = r.remote_addr();
  std::string_view host = addr;
  if (auto hp = languard::SplitHostPort(addr)) host = hp->first;
  auto ip = languard::IP::Parse(host);
  return ip && ip->IsLoopback();
}

bool probeSafeMode(const Context& ctx, db::DB& db, const SalesJournal& journal) {
  // Calling an empty std::function would throw, so it is tested first. One row is enough, since
  // only the query's success counts: a day without sales passes too.
  return journal && journal(ctx, db, localToday(), 1).has_value();
}

SalesJournal StoreSalesJournal() {
  return [](const Context& ctx, db::DB& db, std::string_view local_day,
            int limit) -> Result<std::vector<sales::SaleJournalEntry>> {
    auto page = sales::SalesRepo().ListSalesJournal(ctx, db, "", true, local_day, "", limit);
    if (!page) return Fail(page.error());
    return std::move(page->Entries);
  };
}

std::string safeModeCSV(const std::vector<sales::SaleJournalEntry>& entries) {
  std::string out;
  appendRecord(out, {"receipt_no", "total_minor_units", "tender_type", "created_at", "till_name"});
  for (const auto& e : entries) {
    std::string receipt = formulaSafe(e.ReceiptNo);
    std::string total = std::to_string(e.Total);
    // Only the receipt number and the till name get the "'" treatment; a total of -300 must stay a
    // number.
    std::string till = formulaSafe(e.TillName);
    appendRecord(out, {receipt, total, e.TenderType, e.CreatedAt, till});
  }
  return out;
}

Result<http::Handler> SiteHandler(SiteParams p) {
  // Both values are read before p is moved into the Site, after which it must not be used.
  bool safe_mode = p.safe_db != nullptr;
  auto networks = p.networks;
  auto site = std::make_shared<Site>(std::move(p));
  std::vector<http::MuxRoute> routes;
  auto route = [&](std::string_view pattern, void (Site::*fn)(http::ResponseWriter&, http::Request&)) {
    // Each route holds the shared Site, which keeps it and its database pointer alive as long as
    // the handler.
    routes.push_back({std::string(pattern), [site, fn](http::ResponseWriter& w, http::Request& r) { ((*site).*fn)(w, r); }});
  };
  route("GET /healthz", &Site::Healthz);
  // "{$}" matches the root alone; a plain "/" would also catch paths such as "/login".
  route("GET /{$}", &Site::Page);
  route("POST /api/recovery/retry", &Site::Retry);
  if (safe_mode) {
    route("GET /recovery/safe-mode", &Site::SafeMode);
    route("GET /recovery/safe-mode/export.csv", &Site::Export);
  }
  auto mux = http::NewServeMux(std::move(routes));
  if (!mux) return Fail(Wrap(mux.error(), "recovery site routes"));
  http::Handler h = [mux = *mux](http::ResponseWriter& w, http::Request& r) { mux->ServeHTTP(w, r); };
  // The guard wraps the whole mux, so it sees a request before any route does.
  return languard::New(std::move(networks))(std::move(h));
}

}  // namespace cv::recovery
