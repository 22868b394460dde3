// Cloud notices ride on the sync exchange: the request says what the till
// holds (a digest and the cloud's revision) and carries the staff's
// acknowledgements; the answer's list, checked notice by notice and capped at
// 20, becomes the till's whole set. The pages read only the local copy.
#include "internal/buildinfo/buildinfo.h"
#include "internal/clock/clock.h"
#include "internal/cloud/enrol/enrol.h"
#include "internal/cloud/notice_repo.h"
#include "internal/cloud/agent/pushes.h"
#include "internal/cloudnotice/cloudnotice.h"
#include "internal/logging/logger.h"
#include "internal/tilegrid/sell_screen_cache.h"

namespace cv::cloudsync {

namespace {

// Builds the notices block of a sync request and stores the block that comes back. attachNotices
// returns a noticeExchange with the language asked for, the build time and the ids of the
// acknowledgements sent; applyNotices needs that same record to mark those ids and to save the
// cursor under the right language. The cursor, a revision with its language, lives in the
// settings, while notices and acknowledgements live in the repo. A new list is stored before its
// cursor, so a failed store leaves the old revision to be sent next time.
constexpr size_t kNoticeCap = 20;

cloud::CloudNoticeRepo noticeRepo(db::DB& db) { return cloud::CloudNoticeRepo(db, 100, 262144); }

// A failed read and an unset key both come back empty, and the failure is not logged.
std::string get(const Context& ctx, enroll::Settings& s, std::string_view key) {
  auto v = s.Get(ctx, key);
  return v ? v->value_or("") : "";
}

// Revision and language are saved in one call because attachNotices sends the revision only while
// the language still matches.
void remember(const Context& ctx, enroll::Settings& s, const std::string& rev, const std::string& lang) {
  if (auto st = s.SetMany(ctx, {{"notices.rev", rev}, {"notices.lang", lang}}); !st) {
    logging::L().Warnf("cloudsync: notices cursor not saved: {}", st.error());
  }
}

std::string linkJSON(const std::optional<cloudnotice::Link>& l) {
  if (!l) return "";
  ojson j = {{"kind", l->Kind}, {"target", l->Target}};
  if (!l->Label.empty()) j["label"] = l->Label;
  return dumpJSON(j);
}

}  // namespace

bool noticesOn(const Context& ctx, enroll::Settings& s) {
  if (!cloudnotice::Truthy(get(ctx, s, "notices.enabled"))) return false;
  std::string channel = buildinfo::CurrentChannel();
  if (channel != "direct" && channel != "sideload") return false;
  // An unknown memory reading counts as enough; a known one must be at least 64 << 20 = 67108864.
  auto mem = tilegrid::readMemAvailable();
  return !mem || *mem >= (64u << 20);
}

std::optional<noticeExchange> attachNotices(const Context& ctx, db::DB& db, enroll::Settings& s, const Services& services,
                                            syncRequest& req) {
  if (!noticesOn(ctx, s)) return std::nullopt;
  auto& log = logging::L();
  auto repo = noticeRepo(db);
  noticeExchange ex{.lang = cloudnotice::WireLang(services.Till ? services.Till->NoticeLang() : ""), .built = clock::Now()};
  // Expired notices are purged before the pairs are read, so the digest doesn't count them.
  if (auto p = repo.PurgeExpired(ctx, ex.built); !p) log.Warnf("cloudsync: notices purge: {}", p.error());
  std::string have, rev;
  // After a change of language both fields stay empty, which tells the cloud that the till holds
  // nothing in the new one.
  if (get(ctx, s, "notices.lang") == ex.lang) {
    auto pairs = repo.Pairs(ctx);
    if (!pairs) {
      log.Warnf("cloudsync: notices have: {}", pairs.error());
      // Going on with an empty digest would claim that the till holds nothing, so this exchange
      // carries no notices block at all.
      return std::nullopt;
    }
    std::vector<cloudnotice::Pair> held;
    for (const auto& p : *pairs) held.push_back({p.ID, p.Rev});
    have = cloudnotice::Have(held);
    rev = get(ctx, s, "notices.rev");
  }
  ojson block = {{"lang", ex.lang}, {"have", have}, {"rev", rev}};
  if (auto acks = repo.PendingAcks(ctx, 50); !acks) {
    log.Warnf("cloudsync: notices acks: {}", acks.error());
  } else if (!acks->empty()) {
    ojson list = ojson::array();
    for (const auto& a : *acks) {
      list.push_back(ojson::parse(a.JSON()));
      // Kept in step with the list sent, so applyNotices marks only what this request reported.
      ex.acks.push_back(a.ID);
    }
    block["acks"] = std::move(list);
  }
  req.notices = std::move(block);
  return ex;
}

void applyNotices(const Context& ctx, db::DB& db, enroll::Settings& s, const noticeExchange& ex,
                  std::string_view raw) {
  auto& log = logging::L();
  // An oversized block becomes a discarded value, which is not an object, so the check below
  // refuses it like unreadable JSON.
  json block = raw.size() > 131072 ? json(json::value_t::discarded) : parseCapped(raw);
  if (!block.is_object() || (block.contains("items") && !block["items"].is_array() && !block["items"].is_null())) {
    log.Warnf("cloudsync: ignoring malformed notices block");
    return;
  }
  auto repo = noticeRepo(db);
  Time now = clock::Now();
  // Done before the "unchanged" return, since the cloud has received the acknowledgements
  // whichever answer it gives.
  if (!ex.acks.empty()) {
    if (auto st = repo.MarkReported(ctx, ex.acks, ex.built); !st) {
      log.Warnf("cloudsync: notices acks not marked: {}", st.error());
    }
  }
  std::string rev = strOf(block, "rev");
  auto flag = [&](const char* k) { return block.contains(k) && block[k].is_boolean() && block[k].get<bool>(); };
  if (flag("unchanged")) {
    remember(ctx, s, rev, ex.lang);
    return;
  }
  std::vector<cloudnotice::Item> items;
  for (const json& raw_item : block.value("items", json::array())) {
    std::string text = dumpJSON(raw_item);
    // Measured on the item written out again, not on the bytes received. A bad item is skipped and
    // the others go on.
    if (text.size() > 4096) {
      log.Warnf("cloudsync: dropped an oversized notice item ({} bytes)", text.size());
      continue;
    }
    auto it = cloudnotice::DecodeItem(text);
    if (!it) {
      log.Warnf("cloudsync: dropped a malformed notice item: {}", it.error());
      continue;
    }
    items.push_back(std::move(*it));
  }
  bool more = flag("more");
  if (more || items.size() > kNoticeCap) {
    log.Warnf("cloudsync: cloud listed more notices than the cap ({} received, more={}): keeping the {} most severe",
              items.size(), more, kNoticeCap);
  }
  // The cap comes before Clean, so a notice refused later is not replaced: 25 received, cut to 20,
  // one refused, 19 kept.
  if (items.size() > kNoticeCap) {
    cloudnotice::SortForCap(items);
    items.resize(kNoticeCap);
  }
  std::vector<cloud::CloudNotice> keep;
  for (auto& item : items) {
    // Built first because the item is moved into Clean and the log lines below still need its
    // name.
    std::string name = fmt::format("{}:{}", item.ID, item.Rev);
    bool link_dropped = false;
    auto clean = cloudnotice::Clean(now, std::move(item), &link_dropped);
    if (!clean) {
      log.Warnf("cloudsync: dropped notice {}: {}", name, clean.error());
      continue;
    }
    if (link_dropped) log.Warnf("cloudsync: dropped the link of notice {} (not a safe link); the notice is kept", name);
    auto text = cloudnotice::PickText(clean->Texts, ex.lang);
    // A notice with no usable text for the language is left out without a log line.
    if (!text.Found) continue;
    keep.push_back({.ID = clean->ID,
                    .SenderKind = clean->SenderKind,
                    .SenderName = clean->SenderName,
                    .Severity = clean->Severity,
                    .Lang = text.Tag,
                    .Title = text.Title,
                    .Body = text.Body,
                    .Rev = clean->Rev,
                    .LinkJSON = linkJSON(clean->Link),
                    .StartsAt = clean->StartsAt,
                    .ExpiresAt = clean->ExpiresAt,
                    .CreatedAt = clean->CreatedAt});
  }
  // The list replaces the whole set, so a held notice that is absent from it goes.
  if (auto st = repo.Mirror(ctx, keep, now); !st) {
    log.Warnf("cloudsync: notices not stored (will retry next pull): {}", st.error());
    return;
  }
  remember(ctx, s, rev, ex.lang);
}

}  // namespace cv::cloudsync
