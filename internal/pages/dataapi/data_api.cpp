/*
 * Binds the routes under "/api/data/" to one shared handler object that keeps no state between
 * requests. Each handler checks the "data_management" permission first. Those that change data
 * then call stepUp, which either returns who approved and who asked, or answers with the PIN
 * prompt itself, so nothing is changed before an approval. Erasing a customer and cleaning the
 * catalogue are next offered to the main till, and run on the local database only when it has not
 * dealt with them. The export needs no PIN and sends a plug-in just the parts it is granted.
 */
#include "internal/pages/dataapi/data_api.h"

#include <atomic>
#include <chrono>
#include <memory>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "internal/analytics/export_repo.h"
#include "internal/auth/middleware.h"
#include "internal/auth/router.h"
#include "internal/base/base64.h"
#include "internal/base/text.h"
#include "internal/base/time.h"
#include "internal/catalog/obsolete_items.h"
#include "internal/customers/customers_repo.h"
#include "internal/db/db.h"
#include "internal/db/storage_error.h"
#include "internal/fiscal/register_de.h"
#include "internal/plugins/permission_check.h"
#include "internal/history/history_repo.h"
#include "internal/l10n/locale.h"
#include "internal/l10n/request_locale.h"
#include "internal/l10n/translate.h"
#include "internal/logging/logger.h"
#include "internal/pages/authz.h"
#include "internal/pages/catalogsync/catalog_sync.h"
#include "internal/pages/deps.h"
#include "internal/pages/plugin_services.h"
#include "internal/pages/elevation.h"
#include "internal/pages/errors.h"
#include "internal/pages/dataapi/import_dispatch.h"
#include "internal/pages/pluginimport/rows_import.h"
#include "internal/pages/route_bind.h"
#include "internal/pages/sale_support.h"
#include "internal/pos/service.h"
#include "internal/pages/export_plugins.h"
#include "internal/pages/page_response.h"
#include "platform/http/http.h"

namespace cv::pages::dataapi {

namespace {

constexpr std::string_view kDataPermission = "data_management";
constexpr int kMaxExportDays = 366;
constexpr int64_t kMaxExportSales = 50000;
constexpr int kCustomerResults = 25;
// Caps the listing only; the count shown in the prompt and the clean-up itself are not given this
// limit.
constexpr int kObsoleteListed = 200;

// For success only, as "error" is written as null; refusals go through dataAPIFail. The content
// type has to be set before WriteHeader sends the headers. The ordered JSON type keeps the keys as
// written, so "error" comes before "data".
void writeDataEnvelope(http::ResponseWriter& w, int status, const nlohmann::ordered_json& data) {
  w.header().Set("Content-Type", "application/json");
  w.WriteHeader(status);
  nlohmann::ordered_json body{{"error", nullptr}, {"data", data}};
  w.Write(body.dump() + "\n").Ignore("the client hung up; there is no one left to answer");
}

// The detail of a store failure stays in the log; the manager reads the
// till's own words for "something went wrong".
// A store failure; a full disk is told as the storage's, with 507.
void dataServerError(http::ResponseWriter& w, http::Request& r, std::string_view what, const Error& err) {
  logging::L().Errorf("data api: {}: {}", what, err);
  const bool full = db::IsNoSpace(err);
  dataAPIFail(w, full ? 507 : 500,
              l10n::T(l10n::RequestLocale(r), full ? kStorageErrorKey : std::string_view("common.error.server")).str());
}

std::string trm(http::Request& r, std::string_view key, const msgfmt::Args& args) {
  return l10n::TM(l10n::RequestLocale(r), key, args);
}

// floor takes the day that contains t also for times before 1970, where a plain cast would round
// towards zero and give the following day. No time zone is applied.
std::string dayOf(Time t) {
  auto days = std::chrono::floor<std::chrono::days>(t);
  std::chrono::year_month_day ymd{days};
  return fmt::format("{:04}-{:02}-{:02}", static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                     static_cast<unsigned>(ymd.day()));
}

// Exactly "YYYY-MM-DD" naming a day of the calendar.
std::optional<std::chrono::sys_days> parseCalendarDay(std::string_view s) {
  auto ymd = ParseDate(s);
  if (!ymd) return std::nullopt;
  return std::chrono::sys_days{*ymd};
}

// actor is the manager whose PIN approved the act. on_behalf is the operator who asked for it,
// empty when both are the same person.
struct dataApproval {
  std::string actor;
  std::string on_behalf;
};

// OK starts as false, so an answer without "ok" counts as declined.
struct exportResponse {
  bool OK = false;
  std::string Filename, ContentB64, Message, Error;
};

// Strict about types but lenient about absence. No value comes back for text that is not JSON, for
// anything but an object, or for a field of the wrong type. A text field that is missing or null
// stays empty. So {"ok":true,"message":null} decodes with an empty Message, while {"ok":1} and
// {"ok":null} do not decode.
std::optional<exportResponse> decodeExportResponse(std::string_view raw) {
  // The last argument turns exceptions off; text that does not parse gives a discarded value,
  // which the next line tests.
  auto doc = nlohmann::json::parse(raw, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return std::nullopt;
  exportResponse out;
  auto ok = doc.find("ok");
  if (ok != doc.end()) {
    if (!ok->is_boolean()) return std::nullopt;
    out.OK = ok->get<bool>();
  }
  for (auto [key, field] : {std::pair{"filename", &out.Filename},
                            {"content_b64", &out.ContentB64},
                            {"message", &out.Message},
                            {"error", &out.Error}}) {
    auto it = doc.find(key);
    if (it == doc.end() || it->is_null()) continue;
    if (!it->is_string()) return std::nullopt;
    *field = it->get<std::string>();
  }
  return out;
}

bool lists(const ExportEntry& e, std::string_view entity) {
  for (const auto& x : e.Entities) {
    if (x == entity) return true;
  }
  return false;
}

// Whether the lines sell an item the clean-up would delete.
Result<bool> obsoleteAmong(const Context& ctx, db::Querier& q, const std::vector<pos::BasketLine>& lines,
                                  bool include_active) {
  // Lines with neither an item nor a variant id add nothing to the question, and when no id is
  // left the answer is false without a query. The caller chooses the querier, so the same check
  // can run inside a transaction.
  std::vector<std::string> items, variants;
  for (const auto& l : lines) {
    if (!l.ItemID.empty()) items.push_back(l.ItemID);
    if (!l.VariantID.empty()) variants.push_back(l.VariantID);
  }
  if (items.empty() && variants.empty()) return false;
  auto among = catalog::ObsoleteItemsRepo().ObsoleteItemsAmong(ctx, q, items, variants, include_active);
  if (!among) return Fail(among.error());
  return !among->empty();
}

// Holds references only, so the dependencies and services given at registration must outlive the
// routes. One object serves all requests, and its handlers keep their working values in locals.
class dataRoutes {
 public:
  dataRoutes(const Deps& deps, const PluginServices& plugins, const SaleServices& sale)
      : deps_(deps), plugins_(plugins), sale_(sale) {}

  void resetTransactions(http::ResponseWriter& w, http::Request& r) {
    if (!permitted(w, r)) return;
    auto ok = stepUp(w, r, "#data-reset-msg", localizedText(r, "elevation.summary.data_reset_transactions"), {});
    // An empty result means that stepUp has already written the prompt as the answer, so the
    // handler must return without writing anything more. The same holds for the other handlers
    // that call it.
    if (!ok) return;
    auto res = history::HistoryRepo().ResetTransactionHistory(r.context(), *deps_.Db, ok->actor, ok->on_behalf);
    // This is a refusal and not a store failure, so it is tested before the general branch, which
    // would log it and answer 500.
    if (!res && Is(res.error(), history::ErrUnsentToMainTill)) {
      return dataAPIFail(w, 409, localizedText(r, "settings.data.reset_unsent"));
    }
    if (!res) return dataServerError(w, r, "reset transactions", res.error());
    writeDataEnvelope(w, 200,
                      {{"message", fmt::format("archived {} sales and related records (batch {}) — restorable from "
                                               "Settings → Data management until the till trades again",
                                               res->SalesArchived, res->BatchID)},
                       {"archived", res->SalesArchived},
                       {"batch_id", res->BatchID}});
  }

  void listArchives(http::ResponseWriter& w, http::Request& r) {
    if (!permitted(w, r)) return;
    auto batches = history::HistoryRepo().ListResetBatches(r.context(), *deps_.Db);
    if (!batches) return dataServerError(w, r, "list reset archives", batches.error());
    // Starts as an array, so a till without archives answers with [] and not null.
    auto rows = nlohmann::ordered_json::array();
    for (const auto& b : *batches) {
      nlohmann::ordered_json row{{"id", b.ID},
                                 {"created_at", b.CreatedAt},
                                 {"actor_id", b.ActorID},
                                 {"sales_count", b.SalesCount},
                                 {"purgeable", b.Purgeable}};
      // A default Time means that no retention date is set; the key is then left out.
      if (b.RetainedUntil != Time{}) row["retained_until"] = dayOf(b.RetainedUntil);
      rows.push_back(std::move(row));
    }
    writeDataEnvelope(w, 200, {{"batches", std::move(rows)}});
  }

  void restoreArchive(http::ResponseWriter& w, http::Request& r) {
    if (!permitted(w, r)) return;
    // The PIN comes before the batch is looked up, so an unknown id brings the prompt first and
    // the 404 only after the approval.
    auto ok = stepUp(w, r, "#archives-msg", localizedText(r, "elevation.summary.data_archive_restore"), {});
    if (!ok) return;
    std::string id(r.PathValue("id"));
    auto n = history::HistoryRepo().RestoreResetBatch(r.context(), *deps_.Db, id, ok->actor, ok->on_behalf);
    if (!n) {
      // The refusals with a known cause are picked out first, each with its own status: 404 for an
      // unknown batch, 409 once the till has traded, 422 when something the archive refers to is
      // gone. What remains is logged and answered as a server error.
      const Error& e = n.error();
      if (Is(e, history::ErrResetBatchNotFound)) return dataAPIFail(w, 404, "reset archive batch not found");
      if (Is(e, history::ErrTradedSinceReset)) {
        return dataAPIFail(w, 409,
                           "the till has traded since this reset — the archived batch can no longer be restored "
                           "automatically");
      }
      if (Is(e, history::ErrArchiveReferencesRemoved)) {
        return dataAPIFail(w, 422,
                           "this archive references a product, stock location or customer that was removed or erased "
                           "after the reset and can no longer be restored automatically");
      }
      return dataServerError(w, r, "restore reset archive", e);
    }
    dataAPIRespond(w, 200, true, fmt::format("restored {} sales and related records", *n))
        .Ignore("the client hung up; there is no one left to answer");
  }

  void purgeArchive(http::ResponseWriter& w, http::Request& r) {
    // The same rule as permitted(), called directly because this refusal has its own translated
    // wording.
    if (!canPerform(deps_, r, kDataPermission))
      return dataAPIFail(w, 403, localizedText(r, "settings.data.archives_purge_manager_only"));
    auto ok = stepUp(w, r, "#archives-msg", localizedText(r, "elevation.summary.data_archive_purge"), {});
    if (!ok) return;
    std::string id(r.PathValue("id"));
    auto st = history::HistoryRepo().DeleteResetBatch(r.context(), *deps_.Db, id, ok->actor, ok->on_behalf);
    if (!st) {
      const Error& e = st.error();
      if (Is(e, history::ErrResetBatchNotFound))
        return dataAPIFail(w, 404, localizedText(r, "settings.data.archives_purge_not_found"));
      // As hands over the error object rather than a yes or no, because its date goes into the
      // message.
      if (const auto* kept = As<history::ArchiveWithinRetentionWindowError>(e)) {
        return dataAPIFail(
            w, 409, trm(r, "settings.data.archives_purge_retained_until", {{"date", dayOf(kept->RetainedUntil)}}));
      }
      return dataServerError(w, r, "purge reset archive", e);
    }
    dataAPIRespond(w, 200, true, localizedText(r, "settings.data.archives_purge_done"))
        .Ignore("the client hung up; there is no one left to answer");
  }

  void searchCustomers(http::ResponseWriter& w, http::Request& r) {
    if (!permitted(w, r)) return;
    auto found = customers::CustomersRepo().SearchCustomers(r.context(), *deps_.Db, r.query().Get("q"),
                                                            kCustomerResults);
    if (!found) return dataServerError(w, r, "search customers", found.error());
    // Starts as null, so a search without a match answers "customers": null. The first push_back
    // turns it into an array.
    nlohmann::ordered_json list = nullptr;
    for (const auto& c : *found) {
      list.push_back({{"id", c.ID}, {"name", c.Name}, {"phone", c.Phone}, {"email", c.Email}});
    }
    writeDataEnvelope(w, 200, {{"customers", std::move(list)}});
  }

  // The id is checked before the PIN is asked for, because the prompt names it. Baskets and
  // listeners hear of the erasure last, and only after the database reported that a customer was
  // erased.
  void eraseCustomer(http::ResponseWriter& w, http::Request& r) {
    if (!permitted(w, r)) return;
    r.ParseForm().Ignore("a body that does not parse reads as an empty form, which the checks below treat as missing");
    std::string id(TrimSpace(r.PostFormValue("id")));
    if (id.empty()) return dataAPIFail(w, 400, "customer id required");
    std::string summary = trm(r, "elevation.summary.data_customer_erase", {{"id", id}}) + " " +
                          localizedText(r, "settings.data.gdpr_invoices_kept");
    // The prompt carries the id along, so that the request sent again with the PIN still names the
    // customer; without it that second request would end at "customer id required".
    elevationHiddenField hidden[] = {{"id", id}};
    auto ok = stepUp(w, r, "#cust-msg", summary, hidden);
    if (!ok) return;
    // Comes after the approval because the forwarded request names the approving manager. When it
    // returns true the answer has been given and the local database must be left alone.
    if (onMainTill(w, r, *ok, "settings.data.customer_main_till_unreachable")) return;
    auto erased = customers::CustomersRepo().EraseCustomer(r.context(), *deps_.Db, id, ok->actor, ok->on_behalf);
    if (!erased) return dataServerError(w, r, "erase customer", erased.error());
    // A successful call that erased nothing means there is no such customer. Returning here keeps
    // the basket change and the announcement from going out for an unknown id.
    if (!*erased) return dataAPIFail(w, 404, "customer not found");
    forgetCustomerOnBaskets(deps_, id);
    announceCustomerErased(sale_, id);
    dataAPIRespond(w, 200, true, "customer erased").Ignore("the client hung up; there is no one left to answer");
  }

  void obsoleteItems(http::ResponseWriter& w, http::Request& r) {
    if (!permitted(w, r)) return;
    // Only the exact text "1" includes active items; "true" or an empty value reads as no. The
    // clean-up reads its form field by the same rule.
    bool include_active = r.query().Get("include_active") == "1";
    auto items = catalog::ObsoleteItemsRepo().ListObsoleteItems(r.context(), *deps_.Db, kObsoleteListed, include_active);
    if (!items) return dataServerError(w, r, "list obsolete items", items.error());
    nlohmann::ordered_json list = nullptr;
    for (const auto& i : *items) list.push_back({{"ID", i.ID}, {"SKU", i.SKU}, {"Name", i.Name}});
    writeDataEnvelope(w, 200, {{"items", std::move(list)}});
  }

  // The baskets are checked twice. The first check, before the prompt, spares the manager typing a
  // PIN for a clean-up that would be refused anyway. The second, made with the baskets held, is
  // the one that decides, since lines may have been added while the prompt was open.
  void cleanupCatalog(http::ResponseWriter& w, http::Request& r) {
    if (!permitted(w, r)) return;
    const Context& ctx = r.context();
    r.ParseForm().Ignore("a body that does not parse reads as an empty form, which the checks below treat as missing");
    std::string include_value = r.PostFormValue("include_active");
    bool include_active = include_value == "1";
    auto basket = cleanupInLiveBasket(ctx, deps_, include_active);
    if (!basket) return dataServerError(w, r, "check live baskets", basket.error());
    if (!basket->empty()) return inBasket(w, r, *basket);

    // The prompt names how many would go, so a failed count is no prompt.
    auto count = catalog::ObsoleteItemsRepo().CountObsoleteItems(ctx, *deps_.Db, include_active);
    if (!count) return dataServerError(w, r, "count obsolete items", count.error());
    // The value is carried as it was received, so the repeated request reads the same choice. The
    // count is taken afresh on each request, and the final message gives the number really
    // removed.
    elevationHiddenField hidden[] = {{"include_active", include_value}};
    auto ok = stepUp(w, r, "#cat-msg",
                     trm(r,
                         include_active ? "elevation.summary.data_catalog_cleanup_all"
                                        : "elevation.summary.data_catalog_cleanup",
                         {{"count", msgfmt::Value(*count)}}),
                     hidden);
    if (!ok) return;
    if (onMainTill(w, r, *ok)) return;

    // The baskets are held while the items go: a line added meanwhile either
    // lands before the check (and stops the clean-up) or after the commit.
    std::string blocked;
    int64_t removed = 0;
    // Tells its result in three ways: an error status for a failure, blocked for a basket that
    // stops the clean-up, removed for the number deleted. A blocked clean-up returns Ok before
    // anything is deleted, so the transaction ends without a change and blocked has to be looked
    // at afterwards.
    auto clean = [&](const std::vector<pos::BasketLine>& cashier, const std::vector<pos::BasketLine>& kiosk) {
      return db::InTx(ctx, *deps_.Db, [&](db::Querier& tx) -> Status {
        // The cashier's basket is tested first, so it is the one named when both hold such an
        // item. The check uses tx, so it and the deletion belong to one transaction.
        for (auto [name, lines] : {std::pair{"cashier", &cashier}, {"kiosk", &kiosk}}) {
          auto among = obsoleteAmong(ctx, tx, *lines, include_active);
          if (!among) return Fail(among.error());
          if (*among) {
            blocked = name;
            return Ok();
          }
        }
        auto n = catalog::ObsoleteItemsRepo().CleanupObsoleteItems(ctx, tx, ok->actor, ok->on_behalf, include_active);
        if (!n) return Fail(n.error());
        removed = *n;
        return Ok();
      });
    };
    // Stands in for the basket of an engine this till does not have.
    const std::vector<pos::BasketLine> none;
    // The holds are nested: the cashier's basket outside, the kiosk's inside, and the transaction
    // innermost. Both baskets are thus still held when the transaction ends.
    auto with_kiosk = [&](const std::vector<pos::BasketLine>& cashier) -> Status {
      if (!deps_.KioskEngine) return clean(cashier, none);
      return deps_.KioskEngine->WithLinesHeld([&](const std::vector<pos::BasketLine>& k) { return clean(cashier, k); });
    };
    Status st = deps_.Engine ? deps_.Engine->WithLinesHeld(with_kiosk) : with_kiosk(none);
    if (!st) return dataServerError(w, r, "clean up catalogue", st.error());
    // Must follow the status check and come before the success answer: a blocked clean-up has an
    // Ok status and removed still at 0.
    if (!blocked.empty()) return inBasket(w, r, blocked);
    writeDataEnvelope(w, 200,
                      {{"message", fmt::format("removed {} obsolete products", removed)}, {"removed", removed}});
  }

  // Checks the dates, settles on one export entry, gathers the granted parts into a payload and
  // asks the plug-in. Its answer goes back either as a message in the envelope or, when it holds
  // content, as a file to download.
  void exportData(http::ResponseWriter& w, http::Request& r) {
    if (!permitted(w, r)) return;
    const Context& ctx = r.context();
    r.ParseForm().Ignore("a body that does not parse reads as an empty form, which the checks below treat as missing");
    std::string from(TrimSpace(r.PostFormValue("from")));
    std::string to(TrimSpace(r.PostFormValue("to")));
    if (from.empty() || to.empty()) return dataAPIFail(w, 400, "from and to are required (YYYY-MM-DD)");
    // The parsed days serve the comparisons only; the queries, the payload and the default file
    // name use the text as typed.
    auto first = parseCalendarDay(from);
    if (!first) return dataAPIFail(w, 400, "from must be YYYY-MM-DD");
    auto last = parseCalendarDay(to);
    if (!last) return dataAPIFail(w, 400, "to must be YYYY-MM-DD");
    if (*first > *last) return dataAPIFail(w, 400, "from must not be after to");
    // The limit is on the difference between the two days: 2024-01-01 to 2025-01-01 is 366 and
    // passes, while 2025-01-02 as the end gives 367 and is refused.
    if ((*last - *first).count() > kMaxExportDays) {
      return dataAPIFail(w, 400, fmt::format("date range exceeds the {}-day maximum", kMaxExportDays));
    }

    auto listed = listExportEntries(ctx, plugins_);
    if (!listed) return dataServerError(w, r, "list export entries", listed.error());
    std::vector<ExportEntry> entries = std::move(*listed);
    if (entries.empty()) return dataAPIFail(w, 400, "no export plugin installed");
    std::string key(TrimSpace(r.PostFormValue("entry_key")));
    // Points into entries, which therefore must stay unchanged for the rest of the handler.
    const ExportEntry* entry = nullptr;
    // A key that was given must match, even when only one entry is installed; the first match
    // wins. Without a key a single entry is taken by itself, while two or more are refused rather
    // than guessed at.
    if (!key.empty()) {
      for (const auto& e : entries) {
        if (e.Key == key) {
          entry = &e;
          break;
        }
      }
      if (!entry) return dataAPIFail(w, 404, "no installed export entry with that key");
    } else if (entries.size() == 1) {
      entry = &entries.front();
    } else {
      return dataAPIFail(w, 400, "multiple export entries installed — specify entry_key");
    }

    // The data parts start as null, so the plug-in finds their keys in the payload even when a
    // part was not granted or not asked for.
    nlohmann::ordered_json payload{{"from", from}, {"to", to},     {"entry_key", entry->Key},
                                   {"sales", nullptr}, {"stock", nullptr}, {"items", nullptr},
                                   {"tax_codes", nullptr}, {"eod_closes", nullptr}, {"fiscal_register_de", nullptr},
                                   {"locale", pluginimport::pluginAskLocale(r)}};
    analytics::ExportRepo books;
    // Each part goes only to a plug-in granted it; one not granted is left
    // out (the check records the refusal).
    auto granted = [&](std::string_view permission) {
      return plugins::CheckPermissionGranted(ctx, *deps_.Db, entry->PluginID, permission);
    };
    auto sales_read = granted("sales:read");
    if (!sales_read) return dataServerError(w, r, "check sales permission", sales_read.error());
    // What the entry lists decides between closes and sales. One that lists "eod_closes" gets the
    // day closes instead of the sales, and one that lists "fiscal_register_de" gets no sales
    // either. The others get the sales. All of this needs "sales:read", while stock depends on its
    // own grant alone.
    bool wants_closes = lists(*entry, "eod_closes");
    if (wants_closes && *sales_read) {
      auto closes = books.EODClosesForExport(ctx, *deps_.Db, from, to);
      if (!closes) return dataServerError(w, r, "export day closes", closes.error());
      payload["eod_closes"] = closes->Closes;
    }
    if (*sales_read && !wants_closes && !lists(*entry, "fiscal_register_de")) {
      // Counted before any row is read, so an overlong export costs one query.
      auto count = books.CountSalesForExport(ctx, *deps_.Db, from, to);
      if (!count) return dataServerError(w, r, "count export sales", count.error());
      // Exactly 50000 sales still pass; 50001 are refused.
      if (*count > kMaxExportSales) {
        return dataAPIFail(w, 400,
                           fmt::format("matched sale count ({}) exceeds the {}-row maximum — narrow the date range",
                                       *count, kMaxExportSales));
      }
      auto sales = books.SalesForExport(ctx, *deps_.Db, from, to);
      if (!sales) return dataServerError(w, r, "export sales", sales.error());
      payload["sales"] = *sales;
    }
    if (lists(*entry, "fiscal_register_de")) {
      // The shop's legal records go only to a plug-in granted them.
      auto fiscal_read = granted("fiscal_register_de:read");
      if (!fiscal_read) return dataServerError(w, r, "check fiscal register permission", fiscal_read.error());
      // A missing grant is no failure: the part stays null and the export goes on.
      if (*fiscal_read) {
        auto registers = fiscal::FiscalRegisterDEStore().List(ctx, *deps_.Db);
        if (!registers) return dataServerError(w, r, "export fiscal register de", registers.error());
        // The register list comes as JSON text; parsing it puts it into the payload as a structure
        // and not as one quoted string.
        payload["fiscal_register_de"] = nlohmann::ordered_json::parse(fiscal::FiscalRegisterDEListJSON(*registers));
      }
    }
    auto inventory_read = granted("inventory:read");
    if (!inventory_read) return dataServerError(w, r, "check inventory permission", inventory_read.error());
    if (*inventory_read) {
      auto stock = books.StockForExport(ctx, *deps_.Db);
      if (!stock) return dataServerError(w, r, "export stock", stock.error());
      payload["stock"] = *stock;
    }

    // Three outcomes are told apart: an error from the call is logged and answered with 500, no
    // answer at all gives 400, and a text goes on to be decoded.
    auto answer = plugins_.Exports->Ask(ctx, *entry, payload.dump());
    if (!answer) return dataServerError(w, r, "ask export plugin", answer.error());
    if (!*answer) return dataAPIFail(w, 400, "export plugin did not respond");
    auto resp = decodeExportResponse(**answer);
    if (!resp) return dataAPIFail(w, 500, "export plugin returned an invalid response");
    if (!resp->OK)
      return dataAPIFail(w, 400, resp->Error.empty() ? "export plugin declined without a reason" : resp->Error);
    // Without content the plug-in's message is the whole answer: {"ok":true,"message":"queued"}
    // gives 200 with "queued" in the envelope.
    if (resp->ContentB64.empty()) {
      return dataAPIRespond(w, 200, true, resp->Message.empty() ? "export plugin accepted the request" : resp->Message)
          .Ignore("the client hung up; there is no one left to answer");
    }
    // Decoded before any download header is set, so content that does not decode can still be
    // answered with the error envelope.
    auto bytes = Base64Decode(resp->ContentB64);
    if (!bytes) return dataAPIFail(w, 500, "export plugin returned invalid content");
    // Without a name from the plug-in, January 2024 gives "export-2024-01-01-to-2024-01-31.bin".
    std::string name = resp->Filename.empty() ? fmt::format("export-{}-to-{}.bin", from, to) : resp->Filename;
    std::string type = exportContentType(name);
    // From here on the answer is the raw file and not the envelope. An extension with no known
    // type goes out as plain bytes, and "nosniff" tells the browser to keep to the stated type
    // instead of guessing one from the content.
    w.header().Set("Content-Type", type.empty() ? "application/octet-stream" : type);
    w.header().Set("Content-Disposition", exportContentDisposition(name));
    w.header().Set("X-Content-Type-Options", "nosniff");
    w.WriteHeader(200);
    w.Write(*bytes).Ignore("the client hung up; there is no one left to answer");
  }

 private:
  // Writes the 403 itself, so on false the caller only has to return.
  bool permitted(http::ResponseWriter& w, http::Request& r) {
    if (canPerform(deps_, r, kDataPermission)) return true;
    dataAPIFail(w, 403, "manager only");
    return false;
  }

  // The approval of a manager's PIN typed for this act, or the prompt answered.
  std::optional<dataApproval> stepUp(http::ResponseWriter& w, http::Request& r, std::string_view target,
                                     std::string_view summary, std::span<const elevationHiddenField> hidden) {
    r.ParseForm().Ignore("a body that does not parse reads as an empty form, which the checks below treat as missing");
    elevationCheck check = checkStepUp(deps_, r, kDataPermission, r.PostFormValue("override_pin"));
    // Both conditions are needed: an approval that names no approver leads to the prompt again, so
    // each act that goes ahead has a person to record.
    if (check.Outcome == elevationOutcome::kApproved && !check.ApproverID.empty()) {
      // The operator who asked: the signed-in user, or on a replay for another till the one who asked there.
      const std::string& asked = check.ActorID;
      // If cashier c1 asks and manager m1 types the PIN, the result is actor m1 on behalf of c1.
      // If m1 asked as well, on_behalf is empty.
      return dataApproval{check.ApproverID, asked == check.ApproverID ? std::string() : asked};
    }
    // The prompt is given this request's own path and the hidden fields, which is what it takes to
    // send the same request again with a PIN.
    renderElevationPrompt(w, r, r.raw_path(), target, summary, hidden, check);
    return std::nullopt;
  }

  // Customers and the catalogue are shop data: on a till that follows a main
  // till the change is made there, approved by the manager whose PIN was
  // typed here (a local one would come back with the next pull), and reaches
  // this till's copy through the pull. True when dealt with.
  // away_key, when given, words the main till out of reach.
  bool onMainTill(http::ResponseWriter& w, http::Request& r, const dataApproval& ok, std::string_view away_key = {}) {
    // Only the key for an unreachable main till is exchanged for away_key; other refusals keep
    // their own wording.
    auto refuser = [away_key](http::ResponseWriter& w, http::Request& r, int status, std::string_view key) {
      if (!away_key.empty() && key == "catalog.sync.main_till_unreachable") key = away_key;
      dataAPIFail(w, status, localizedText(r, key));
    };
    return catalogsync::ForwardElevated(w, r, deps_, ok.actor, refuser);
  }

  // Names other than "kiosk" get the cashier's wording.
  void inBasket(http::ResponseWriter& w, http::Request& r, std::string_view basket) {
    dataAPIFail(w, 409,
                localizedText(r, basket == "kiosk" ? "settings.data.catalog_in_basket_kiosk"
                                                   : "settings.data.catalog_in_basket_cashier"));
  }

  const Deps& deps_;
  const PluginServices& plugins_;
  const SaleServices& sale_;  // the payment bus a customer's erasure is announced on
};

}  // namespace

// The cashier's basket is looked at first, so the answer is "cashier" when both hold such an item.
// An engine this till does not have is skipped. The lines are read without holding the basket, so
// the result can be out of date as soon as it is returned.
Result<std::string> cleanupInLiveBasket(const Context& ctx, const Deps& deps, bool include_active) {
  for (auto [name, engine] : {std::pair{"cashier", deps.Engine.get()}, {"kiosk", deps.KioskEngine.get()}}) {
    if (!engine) continue;
    auto held = obsoleteAmong(ctx, *deps.Db, engine->Lines(), include_active);
    if (!held) return Fail(held.error());
    if (*held) return std::string(name);
  }
  return std::string();
}

void registerDataAPI(auth::Router& router, const Deps& deps, const PluginServices& plugins, const SaleServices& sale) {
  // Shared, so that the bindings below can all refer to the same object.
  auto routes = std::make_shared<dataRoutes>(deps, plugins, sale);
  auto on = [&](std::string_view pattern, void (dataRoutes::*fn)(http::ResponseWriter&, http::Request&)) {
    // The route itself asks only for a signed-in user. The "data_management" check is made inside
    // each handler, so a handler added here has to begin with it.
    router.Handle(std::string(pattern), bindRoute(routes, fn), auth::kSignedInRoute);
  };
  on("POST /api/data/reset-transactions", &dataRoutes::resetTransactions);
  on("GET /api/data/reset-archives", &dataRoutes::listArchives);
  on("POST /api/data/reset-archives/{id}/restore", &dataRoutes::restoreArchive);
  on("POST /api/data/reset-archives/{id}/purge", &dataRoutes::purgeArchive);
  on("GET /api/data/customers", &dataRoutes::searchCustomers);
  on("POST /api/data/customers/erase", &dataRoutes::eraseCustomer);
  on("GET /api/data/obsolete-items", &dataRoutes::obsoleteItems);
  on("POST /api/data/cleanup-catalog", &dataRoutes::cleanupCatalog);
  on("POST /api/data/export", &dataRoutes::exportData);
  registerImportDispatch(router, deps);
}

}  // namespace cv::pages::dataapi
