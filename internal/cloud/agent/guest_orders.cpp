// Guest orders from a table's code: the decoder, the order placed through the
// till's GuestOrders, and its result kept once per guest order so that a
// re-delivered directive gets the same answer and a result the cloud missed
// is posted again.
#include <cmath>

#include "internal/base/text.h"
#include "internal/channelorders/guest_order_results_repo.h"
#include "internal/cloud/agent/pushes.h"
#include "internal/db/db.h"
#include "internal/logging/logger.h"

namespace cv::cloudsync {

namespace {

// Accepts 1 to max bytes of ASCII letters, digits, underscore and hyphen. The length counts bytes,
// and each byte of a multi-byte UTF-8 character fails the ranges.
bool idText(std::string_view s, size_t max) {
  return !s.empty() && s.size() <= max &&
         std::all_of(s.begin(), s.end(), [](char c) {
           return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
         });
}
// A missing member and one that is not a string both give "", the same as a blank string. Where
// that difference matters the caller has to look at the member itself, as decodeGuestOrder does
// for variant_id.
std::string trimmedStr(const json& o, std::string_view key) {
  const json* v = memberOf(o, key);
  return v && v->is_string() ? std::string(TrimSpace(v->get_ref<const std::string&>())) : "";
}
// An empty return means the order has no usable key: handleGuestOrder then neither looks up nor
// stores a result for it.
std::string validGuestOrderID(const directive& d) {
  std::string id = d.Payload.is_object() ? trimmedStr(d.Payload, "guest_order_id") : "";
  return idText(id, 64) ? id : "";
}

}  // namespace

// An unusable locale becomes "" instead of a refusal, so it cannot cost the guest the order: "
// en-GB " gives "en-GB", "en GB" gives "".
std::string cleanGuestLocale(std::string_view locale) {
  std::string_view t = TrimSpace(locale);
  return idText(t, 35) ? std::string(t) : "";
}

// All or nothing: the second value is empty on success, and each refusal returns an empty order
// with "bad_order", so no half-read order reaches the caller.
std::pair<GuestOrder, std::string> decodeGuestOrder(const directive& d) {
  const std::pair<GuestOrder, std::string> bad{GuestOrder{}, "bad_order"};
  const json& p = d.Payload;
  if (!p.is_object()) return bad;
  GuestOrder o{.DirectiveID = d.ID, .ID = validGuestOrderID(d), .TableToken = trimmedStr(p, "table_token")};
  if (o.ID.empty() || o.TableToken.empty() || o.TableToken.size() > 128) return bad;
  const json* raw = memberOf(p, "lines");
  // The lines may come as an array or as a string holding the array's JSON. A missing member
  // becomes a null value, which the array check below refuses.
  json lines = !raw ? json() : raw->is_string() ? parseCapped(raw->get_ref<const std::string&>()) : *raw;
  if (!lines.is_array() || lines.empty() || lines.size() > 50) return bad;
  for (const json& l : lines) {
    if (!l.is_object()) return bad;
    GuestOrderLine line{.ItemID = trimmedStr(l, "item_id"), .VariantID = trimmedStr(l, "variant_id")};
    const json* qty = memberOf(l, "qty");
    // A quantity that is not a number counts as 0 and so fails the range check. 2.0 passes as 2,
    // while 1.5 differs from its truncation and is refused. The cast to int comes only after these
    // checks.
    double q = qty && qty->is_number() ? qty->get<double>() : 0;
    if (line.ItemID.empty() || line.ItemID.size() > 128 || line.VariantID.size() > 128 || q != std::trunc(q) ||
        q < 1 || q > 99) {
      return bad;
    }
    // trimmedStr turned a number here into "", which would pass as an order without a variant;
    // this refuses it. A blank string still means no variant.
    if (const json* v = memberOf(l, "variant_id"); v && !v->is_string()) return bad;
    line.Qty = static_cast<int>(q);
    if (const json* mods = memberOf(l, "modifier_option_ids"); mods && !mods->is_null()) {
      if (!mods->is_array() || mods->size() > 20) return bad;
      for (const json& m : *mods) {
        // Ids are compared after trimming, so "m" and " m " are a duplicate and refuse the whole
        // order.
        std::string id = m.is_string() ? std::string(TrimSpace(m.get_ref<const std::string&>())) : "";
        if (id.empty() || id.size() > 128 ||
            std::find(line.ModifierOptionIDs.begin(), line.ModifierOptionIDs.end(), id) != line.ModifierOptionIDs.end()) {
          return bad;
        }
        line.ModifierOptionIDs.push_back(std::move(id));
      }
    }
    o.Lines.push_back(std::move(line));
  }
  if (const json* l = memberOf(p, "locale"); l && l->is_string()) o.Locale = cleanGuestLocale(l->get<std::string>());
  return {std::move(o), ""};
}

// Ends in one of three ways: applied, failed with a message, or Pending. It neither stores nor
// posts anything; handleGuestOrder does both from the answer.
GuestOrderAnswer applyGuestOrder(const Context& ctx, const directive& d, const Services& services) {
  GuestOrderAnswer a{.GuestOrderID = validGuestOrderID(d)};
  if (!services.Guests) {
    a.Status = "failed", a.Message = "guest_order is not supported on this till";
    return a;
  }
  auto [order, refusal] = decodeGuestOrder(d);
  if (!refusal.empty()) {
    a.Status = "failed", a.Message = refusal;
    return a;
  }
  auto out = services.Guests->PlaceGuestOrder(ctx, order);
  // An error from the call is not a refusal by the till. Pending leaves Status empty, and the
  // caller then sends and stores nothing, so the order can be tried again.
  if (!out) {
    logging::L().Warnf("cloudsync: guest_order {} left pending (internal error, retried next tick): {}", order.ID,
                       out.error());
    a.Pending = true;
    return a;
  }
  if (!out->Refusal.empty()) {
    // Codes outside these three go out as "bad_order": a refusal of "table_closed" is posted that
    // way.
    bool known = out->Refusal == "unknown_table" || out->Refusal == "item_unavailable" || out->Refusal == "bad_order";
    a.Status = "failed", a.Message = known ? out->Refusal : "bad_order";
    return a;
  }
  a.Status = "applied", a.Message = "order " + out->DisplayNo + " placed";
  a.Outcome = *out;
  return a;
}

// Returns true when the result is settled, meaning accepted or refused for good, and false when it
// must be tried again. directive_id is separate from r.DirectiveID because a stored result may
// answer a later directive for the same guest order.
bool postStoredGuestOrderResult(const Context& ctx, const config::Config& cfg, db::DB& db,
                                std::string_view directive_id, const channelorders::GuestOrderResult& r) {
  auto& log = logging::L();
  std::string data;
  if (r.Status == "applied") {
    data = dumpJSON(ojson{{"display_no", r.DisplayNo}, {"total_minor", r.TotalMinor}, {"currency", r.Currency}});
  }
  auto st = postResult(ctx, cfg, directive_id, r.Status, r.Message, data);
  const StatusError* se = st ? nullptr : asStatusError(st.error());
  // Code 0 stands for success and also for an error without an HTTP status, so settled tests st as
  // well. Past the check below, 0 can only mean success.
  int code = se ? se->StatusCode : 0;
  // A 404 or 422 would be refused the same way again, so it settles the result. 401, 408, 429, any
  // 5xx and a failure without a status leave the row unposted.
  bool settled = st || (code >= 400 && code <= 499 && code != 401 && code != 408 && code != 429);
  if (!settled) {
    log.Warnf("cloudsync: guest_order {} result not delivered (retried next tick): {}", r.GuestOrderID, st.error());
    return false;
  }
  if (code == 404) {
    log.Infof("cloudsync: guest_order {} result: the cloud no longer holds directive {} (404); not retried",
              r.GuestOrderID, directive_id);
  } else if (code != 0) {
    log.Warnf("cloudsync: guest_order {} result refused by the cloud ({}); not retried: {}", r.GuestOrderID, code,
              st.error());
  } else {
    log.Infof("cloudsync: directive {} (guest_order) {}: {}", directive_id, r.Status, r.Message);
  }
  // A failed mark does not change the return value, since the cloud has already answered.
  if (auto m = channelorders::GuestOrderResultsRepo().MarkPosted(ctx, db, r.GuestOrderID); !m) {
    log.Warnf("cloudsync: guest_order {} result delivered but not marked (it will be re-sent): {}", r.GuestOrderID,
              m.error());
  }
  return true;
}

// The order of steps keeps an order from being placed twice: look up the stored result, place only
// if there is none, save the answer, then post it.
void handleGuestOrder(const Context& ctx, const config::Config& cfg, db::DB& db, const directive& d,
                      const Services& services) {
  auto& log = logging::L();
  channelorders::GuestOrderResultsRepo repo;
  if (std::string id = validGuestOrderID(d); !id.empty()) {
    auto stored = repo.Get(ctx, db, id);
    // Without a readable store it is unknown whether the order was already placed, so nothing is
    // placed now.
    if (!stored) {
      log.Warnf("cloudsync: guest_order {} left pending: read stored result: {}", d.ID, stored.error());
      return;
    }
    if (*stored) {
      postStoredGuestOrderResult(ctx, cfg, db, d.ID, **stored);
      return;
    }
  }
  GuestOrderAnswer a = applyGuestOrder(ctx, d, services);
  if (a.Pending) return;
  // With no key there is no row to retry from, so this result gets a single post.
  if (a.GuestOrderID.empty()) {
    if (auto st = postResult(ctx, cfg, d.ID, a.Status, a.Message); !st) {
      log.Warnf("cloudsync: result for {} not delivered: {}", d.ID, st.error());
    }
    return;
  }
  channelorders::GuestOrderResult r{.GuestOrderID = a.GuestOrderID,
                                    .DirectiveID = d.ID,
                                    .Status = a.Status,
                                    .Message = a.Message,
                                    .DisplayNo = a.Outcome.DisplayNo,
                                    .TotalMinor = a.Outcome.TotalMinor,
                                    .Currency = a.Outcome.Currency};
  // Saved before the post, so that a failed post leaves a row for retryGuestOrderResults. A failed
  // save does not stop the post, because the order may already be placed and this is the one
  // chance to report it.
  if (auto st = repo.Save(ctx, db, r); !st) {
    log.Errorf("cloudsync: guest_order {} result not stored (no retry if this post fails): {}", a.GuestOrderID,
               st.error());
  }
  postStoredGuestOrderResult(ctx, cfg, db, d.ID, r);
}

void retryGuestOrderResults(const Context& ctx, const config::Config& cfg, db::DB& db,
                            const std::set<std::string, std::less<>>& handled) {
  auto rows = channelorders::GuestOrderResultsRepo().ListUnposted(ctx, db, 20);
  if (!rows) {
    logging::L().Warnf("cloudsync: guest_order result retry: {}", rows.error());
    return;
  }
  // At most 20 rows are taken per call. The handled set holds guest order ids, not directive ids,
  // and its rows are left for a later call.
  for (const auto& r : *rows) {
    if (handled.contains(r.GuestOrderID)) continue;
    // The first result that stays unsettled ends the loop, so a cloud that is down costs one
    // failed post instead of 20. A settled refusal such as a 404 lets the loop go on.
    if (!postStoredGuestOrderResult(ctx, cfg, db, r.DirectiveID, r)) return;
  }
}

}  // namespace cv::cloudsync
