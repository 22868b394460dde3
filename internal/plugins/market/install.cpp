/*
 * Takes a marketplace package from download token to registered plug-in, either at once or by way
 * of a kept copy in the downloads folder. Both ways meet in installBundleFile, which checks the
 * package, unpacks it into a scratch folder, checks the manifest and only then moves the files
 * into place and writes the registry. Work on one listing is serialised by a process-wide table of
 * flights, since part files, scratch folders and kept packages are named after the listing. The
 * marketplace is told the outcome by a background task, so a slow answer there does not hold up
 * the caller.
 */
#include "internal/plugins/market/install.h"

#include <atomic>
#include <condition_variable>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>

#include <nlohmann/json.hpp>

#include "internal/base/text.h"
#include "internal/base/time.h"
#include "internal/buildinfo/buildinfo.h"
#include "internal/clock/clock.h"
#include "internal/config/config.h"
#include "internal/db/db.h"
#include "internal/logging/logger.h"
#include "internal/paths/paths.h"
#include "internal/pluginreg/permissions_repo.h"
#include "internal/pluginreg/plugin_repo.h"
#include "internal/pluginreg/releases_repo.h"
#include "internal/plugins/manager/packages.h"
#include "internal/plugins/manager/persist.h"
#include "internal/plugins/manager/versions.h"
#include "internal/plugins/manifest/manifest.h"
#include "internal/plugins/market/download.h"
#include "internal/plugins/market/market.h"
#include "internal/plugins/market/status.h"
#include "internal/plugins/verify/code_gate.h"
#include "internal/plugins/verify/run_hosts.h"
#include "internal/plugins/verify/verifier.h"
#include "internal/tasks/group.h"

namespace cv::plugins::market {

namespace fs = std::filesystem;

const Error ErrInstallerNotConfigured("marketplace installer not configured");
const Error ErrNoPublicKey("marketplace public key not configured");

namespace {

// Bounds each acknowledgement and the final state report. Both run on a context of their own, so
// this is what ends them when the other side does not answer.
constexpr auto kAckLimit = std::chrono::seconds(15);

// One operation per listing segment at a time. An install that finds an
// install of the same listing running waits for it and answers its outcome.
struct Flight {
  bool done = false;
  // Counted up and down under g_flight_mu; waitingFor reads it to tell how many callers are queued
  // behind the running operation.
  int waiting = 0;
  std::optional<Result<MarketplaceInstallResult>> outcome;  // set by installs only
};
// Guards the table and the fields of the flights in it. Table and mutex belong to the process, not
// to one installer, so separate MarketplaceInstaller objects exclude each other as well.
std::mutex g_flight_mu;
std::condition_variable g_flight_cv;
std::map<std::string, std::shared_ptr<Flight>>& flights() {
  // Allocated once and not destroyed, so a thread still at work while the process exits finds a
  // valid table.
  static auto* m = new std::map<std::string, std::shared_ptr<Flight>>();
  return *m;
}

// Runs fn alone for the segment; a waiting install takes a finished
// install's outcome instead of running again.
template <class R, class F>
R exclusive(const std::string& seg, bool install, F fn) {
  // Without a listing there is nothing to lock on. fn runs at once and refuses the empty id with
  // its own error.
  if (seg.empty()) return fn();
  std::unique_lock l(g_flight_mu);
  for (;;) {
    auto it = flights().find(seg);
    if (it == flights().end()) break;
    // A reference of the waiter's own: the finishing thread erases the table entry before the
    // waiters wake, and the flight must outlive that.
    auto f = it->second;
    ++f->waiting;
    g_flight_cv.wait(l, [&] { return f->done; });
    --f->waiting;
    if constexpr (std::is_same_v<R, Result<MarketplaceInstallResult>>) {
      // Say A installs while B (install) and C (store download) wait. B returns a copy of A's
      // outcome; C finds no use for it, loops and looks the segment up again, as another waiter
      // may have claimed it meanwhile. An install that waited behind a store download finds no
      // outcome and also loops.
      if (install && f->outcome) return *f->outcome;
    }
  }
  auto mine = std::make_shared<Flight>();
  flights()[seg] = mine;
  // fn runs unlocked, so other listings go on during a long download. It must not enter exclusive
  // for the same segment again, or it would wait for itself.
  l.unlock();
  R r = fn();
  l.lock();
  if constexpr (std::is_same_v<R, Result<MarketplaceInstallResult>>) {
    if (install) mine->outcome = r;
  }
  mine->done = true;
  // Erased before the waiters wake, so the first of them to loop can claim the segment, and a
  // later install runs anew instead of getting an old outcome.
  flights().erase(seg);
  g_flight_cv.notify_all();
  return r;
}

}  // namespace

// The id is trimmed and turned into a segment as Install does it, otherwise the lookup would miss
// the running flight. No flight and no waiters both give 0.
int MarketplaceInstaller::waitingFor(std::string_view listing_id) {
  std::lock_guard l(g_flight_mu);
  auto it = flights().find(listingSegment(TrimSpace(listing_id)));
  return it == flights().end() ? 0 : it->second->waiting;
}

namespace {

// Not destroyed either, so acknowledgements can still be started or finish late without touching a
// dead group.
tasks::Group& background() {
  static auto* g = new tasks::Group();
  return *g;
}

// Is looks through wrapped errors, which matters because Download wraps its last failure in a
// message about retries.
std::string ackReason(const Error& e) {
  if (Is(e, ErrChecksumMismatch)) return "checksum_mismatch";
  if (Is(e, ErrCanceled)) return "download_canceled";
  if (Is(e, ErrDeadlineExceeded)) return "download_timeout";
  return "download_failed";
}

// Why a downloaded package was not installed, as the person who asked is
// told it: "install_" and the failure's kind ("install_invalid_package",
// "install_payment_conflict", ...), "install_failed" for the rest.
std::string installAckReason(const Error& e) {
  constexpr std::string_view kPrefix = "plugins.install.error.";
  const std::string key = ClassifyInstallError(e, false).MessageKey;
  // Retryable failures share "install_failed" with the unknown ones. The rest of the key goes to
  // the marketplace as it stands, so renaming a message key also changes the reason reported
  // there.
  if (!key.starts_with(kPrefix) || key == "plugins.install.error.retryable") return "install_failed";
  return "install_" + key.substr(kPrefix.size());
}

// Told in the background: the caller does not wait for the marketplace.
void acknowledge(std::shared_ptr<const Client> client, AckDownloadRequest ack) {
  // The task owns the client pointer and the request, so it can finish after the installer is
  // gone. A failure is only logged, as the package's fate is settled by then.
  background().Go("plugins.ackDownload", [client = std::move(client), ack = std::move(ack)] {
    auto [c, cancel] = WithTimeout(Context::Background(), kAckLimit);
    if (auto st = client->AckDownload(c, ack); !st) {
      logging::L().Warnf("[MarketplaceInstaller] ack download for {}: {}", ack.PluginID, st.error());
    }
  });
}

// Falls back to the raw build string when releaseVersion gives nothing, so the compatibility check
// and the catalogue entry use the same version in either case.
std::string tillVersion() {
  std::string v = releaseVersion(buildinfo::Version());
  return v.empty() ? std::string(buildinfo::Version()) : v;
}

// An empty or unknown tier ends as "untrusted". " Official " is trimmed and lowered first and
// gives "trusted".
std::string trustLevelOf(std::string_view tier) {
  std::string t = ToLowerASCII(TrimSpace(tier));
  return t == "trusted" || t == "approved" || t == "official" || t == "verified" ? "trusted" : "untrusted";
}

// Works for a file or a whole folder, and a path that is already gone is no error. So it may stay
// armed after the file was moved into place.
struct RemoveOnExit {
  std::string path;
  ~RemoveOnExit() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

}  // namespace

// A package downloaded whole. Its acknowledgement waits for what became of
// it: the marketplace counts an acknowledged success as installed (or kept,
// for a store download), so a package refused after its download is told
// as refused, with why.
struct MarketplaceInstaller::Fetched {
  IssueDownloadTokenResponse token;
  DownloadResult file;
  std::string listing;
  std::shared_ptr<const Client> client;

  // failure_reason: empty when the package was installed or kept.
  void Acknowledge(std::string failure_reason) const {
    acknowledge(client, {.PluginID = listing, .Version = token.Version, .Token = token.Token,
                         .Success = failure_reason.empty(), .FailureReason = std::move(failure_reason)});
  }
};

Result<std::shared_ptr<MarketplaceInstaller>> MarketplaceInstaller::New(const config::Config* cfg,
                                                                        std::shared_ptr<const Client> client,
                                                                        db::DB* db, std::string base) {
  if (!cfg) return Fail(Error("marketplace config is required"));
  auto v = verify::NewManifestVerifier(cfg->Marketplace.PublicKey);
  if (!v) return Fail(v.error());
  auto in = std::shared_ptr<MarketplaceInstaller>(new MarketplaceInstaller());
  in->client_ = std::move(client);
  in->db_ = db;
  // tmp_ is built before base is moved from on the next line; the other way round it would be
  // built from a moved-from string.
  in->tmp_ = base + "/tmp";
  in->base_ = std::move(base);
  in->verifier_ = std::make_shared<verify::ManifestVerifier>(std::move(*v));
  return in;
}

// Gets a token, resolves the bundle address and downloads. A failed download is acknowledged here,
// while after a success the caller owes the one call to Acknowledge and has to see to the part
// file. The caller must have checked client_.
Result<MarketplaceInstaller::Fetched> MarketplaceInstaller::fetch(const Context& ctx,
                                                                  const MarketplaceInstallRequest& req) const {
  std::string listing = TrimmedCopy(req.ListingID);
  std::string arch = TrimSpace(req.DeviceArch).empty() ? std::string(BuildArch()) : req.DeviceArch;
  auto tok = client_->IssueDownloadToken(ctx, {.PluginID = listing, .Version = req.Version,
                                               .MerchantID = req.MerchantID, .StoreID = req.StoreID,
                                               .DeviceID = req.DeviceID, .DeviceArch = arch});
  if (!tok) return Fail(tok.error());
  // All four are needed later: the address to download, the checksum to verify the file, the
  // signature to compare with the manifest, and the token to acknowledge with.
  if (TrimSpace(tok->BundleURL).empty() || TrimSpace(tok->ChecksumSHA256).empty() ||
      TrimSpace(tok->Signature).empty() || TrimSpace(tok->Token).empty()) {
    return Fail(Error("marketplace download metadata is incomplete"));
  }
  auto url = client_->ResolveURL(tok->BundleURL);
  if (!url) return Fail(url.error());
  DownloadManager dm{.TmpDir = tmp_, .Client = netaccess::NewClient(std::chrono::minutes(30)), .RetryDelay = RetryDelay};
  auto got = dm.Download(ctx, {.URL = *url, .PluginID = listing, .ExpectedChecksum = tok->ChecksumSHA256,
                               .MaxBytes = RequestCap});
  if (!got) {
    // Uses the version the token was issued for, which may differ from the one asked for.
    acknowledge(client_, {.PluginID = listing, .Version = tok->Version, .Token = tok->Token, .Success = false,
                          .FailureReason = ackReason(got.error())});
    // Resuming therefore serves the attempts within one Download call, or a run that ended before
    // it got here, not a later try after a reported failure.
    dm.CleanupPartFile(listing).Ignore("best effort: the next download starts afresh either way");
    return Fail(got.error());
  }
  return Fetched{*tok, *got, listing, client_};
}

// Trimmed, so " a " and "a" share one flight. Requests are matched by listing alone: a caller who
// waits gets the running install's outcome even if other fields of its request differ.
Result<MarketplaceInstallResult> MarketplaceInstaller::Install(const Context& ctx,
                                                               const MarketplaceInstallRequest& req) const {
  return exclusive<Result<MarketplaceInstallResult>>(listingSegment(TrimSpace(req.ListingID)), true,
                                                      [&] { return install(ctx, req); });
}

// The request is taken by value because the missing architecture is filled in below. The first two
// checks answer directly; failures from run on are also reported as a state.
Result<MarketplaceInstallResult> MarketplaceInstaller::install(const Context& ctx, MarketplaceInstallRequest req) const {
  if (!client_ || !db_) return Fail(ErrInstallerNotConfigured);
  if (auto st = verify::RefuseCodeCanonicalType(req.CanonicalType); !st) return Fail(st.error());
  auto tell = [&](const Context& c, std::string_view state, std::string_view message) {
    if (Reporter && !TrimSpace(req.IntentID).empty()) Reporter(c, req.IntentID, state, message);
  };
  // Kept as a lambda so that each early return inside it still passes the single final report
  // below.
  auto run = [&]() -> Result<MarketplaceInstallResult> {
    if (!verifier_->HasKey()) return Fail(ErrNoPublicKey);
    if (TrimSpace(req.ListingID).empty()) return Fail(Error("listing_id is required"));
    if (TrimSpace(req.MerchantID).empty()) return Fail(Error("merchant_id is required"));
    if (TrimSpace(req.StoreID).empty()) return Fail(Error("store_id is required"));
    if (TrimSpace(req.DeviceID).empty()) return Fail(Error("device_id is required"));
    // Filled in here although fetch has a default of its own, since installBundleFile checks
    // compatibility against the same value.
    if (TrimSpace(req.DeviceArch).empty()) req.DeviceArch = std::string(BuildArch());
    // OnState hears of these two steps only; the final "active" or "failed" goes to Reporter
    // alone.
    auto step = [&](std::string_view state) {
      if (req.OnState) req.OnState(state);
      tell(ctx, state, "");
    };
    step("downloading");
    auto f = fetch(ctx, req);
    if (!f) return Fail(f.error());
    // Set before the install starts, so the part file goes whether the install succeeds or not.
    RemoveOnExit part{f->file.FilePath};
    step("installing");
    auto installed = installBundleFile(ctx, f->file.FilePath, TrimSpace(req.ListingID), f->token.ChecksumSHA256,
                                       f->token.Signature, f->token.BundleURL, req.Tier, req.DeviceArch,
                                       req.PreInstall, req.Actor, req.Confirmed);
    // Sent only once the install is decided, with an empty reason for success.
    f->Acknowledge(installed ? "" : installAckReason(installed.error()));
    return installed;
  };
  auto r = run();
  // A fresh context, because ctx may be what ended the install and a cancelled one could not carry
  // the "failed" report.
  auto [c, cancel] = WithTimeout(Context::Background(), kAckLimit);
  tell(c, r ? "active" : "failed", r ? "" : r.error().message());
  return r;
}

// Shared by Install and InstallFromStore, which hold the listing's flight; the scratch folder's
// name relies on that. The order matters: the archive is checked before it is unpacked, the
// manifest before its fields are used, and the registry is written last.
Result<MarketplaceInstallResult> MarketplaceInstaller::installBundleFile(
    const Context& ctx, const std::string& bundle, std::string_view listing_id, std::string_view checksum,
    std::string_view signature, std::string_view source_url, std::string_view tier, std::string_view arch,
    const decltype(MarketplaceInstallRequest::PreInstall)& pre, std::string_view actor,
    const std::optional<std::set<std::string>>& confirmed) const {
  // Checked again although Download did so, because a kept package may have lain on disk for a
  // long time since.
  if (auto st = verifier_->VerifyArtifact(bundle, checksum); !st) return Fail(Wrap(st.error(), "verify bundle file"));
  const std::string extract = tmp_ + "/extract-" + listingSegment(listing_id);
  std::error_code ec;
  // A run that ended abruptly may have left this folder behind, and its files must not mix with
  // the new ones.
  fs::remove_all(extract, ec);
  if (ec) return Fail(Errorf("cleanup extract dir: {}", ec.message()));
  RemoveOnExit cleanup{extract};
  fs::create_directories(extract, ec);
  if (ec) return Fail(Errorf("create extract dir: {}", ec.message()));
  // The house's extraction: folders and plain files only, names that stay
  // inside the folder, 1 GiB at most.
  manager::Importer unpacker(*db_, base_, std::nullopt);
  if (auto st = unpacker.extractArchive(bundle, extract, "tar.gz"); !st) {
    return Fail(Wrap(st.error(), "extract plugin bundle"));
  }
  verify::VerificationResult vr;
  if (auto st = verifier_->VerifyManifest(extract + "/manifest.json", vr); !st) {
    return Fail(Wrap(st.error(), "verify manifest"));
  }
  if (!vr.Decoded) return Fail(Error("verify manifest: manifest missing"));
  // A copy, as Entrypoint may be filled in below before the manifest is stored.
  manifest::Manifest m = vr.Manifest;
  if (auto st = verify::RefuseOnTill(m); !st) return Fail(st.error());
  if (auto st = verify::RefuseCodeRuntime(m.Runtime); !st) return Fail(st.error());
  // Ties the unpacked manifest to the package the token was issued for. The comparison is exact,
  // with no trimming.
  if (m.Signature != signature) return Fail(Error("signature mismatch between marketplace metadata and manifest"));
  // The hash is optional in the manifest. When given, "SHA256:AB12" is compared as "ab12".
  if (std::string ah = ToLowerASCII(TrimSpace(m.ArtifactHash)); !ah.empty()) {
    if (ah.starts_with("sha256:")) ah.erase(0, 7);
    if (ah != checksum) return Fail(Error("manifest artifact hash does not match marketplace checksum"));
  }
  if (auto st = verifier_->VerifyCompatibility(m, arch, tillVersion()); !st) return Fail(st.error());
  std::string program = m.Executable;
  // Executable wins over Entrypoint. An Entrypoint of "./bin/run" gives the program "bin/run"; the
  // other way round, an Executable of "bin/run" with no Entrypoint gives the Entrypoint
  // "./bin/run".
  if (TrimSpace(program).empty()) program = m.Entrypoint.starts_with("./") ? m.Entrypoint.substr(2) : m.Entrypoint;
  if (TrimSpace(m.Entrypoint).empty() && !program.empty()) {
    m.Entrypoint = "./" + (program.starts_with("./") ? program.substr(2) : program);
  }
  // A wasm module only has to be a regular file in the package, while other runtimes go through
  // VerifyExecutable. Runtime "none" has no program to check. A name holding ".." anywhere is
  // refused, even "a..b.wasm".
  if (m.Runtime == "wasm") {
    if (program.empty() || program.find("..") != std::string::npos || !fs::is_regular_file(extract + "/" + program, ec)) {
      return Fail(Errorf("wasm module not found: {}", program));
    }
  } else if (m.Runtime != "none") {
    if (auto st = verifier_->VerifyExecutable(extract, program); !st) return Fail(st.error());
  }
  // The caller's hook sees the unpacked package before the registry or the plug-in's folder is
  // touched, so its refusal leaves nothing to undo.
  if (pre) {
    if (auto st = pre(ctx, m, extract); !st) return Fail(st.error());
  }
  // Id and version become folder names below, so both must pass before a path is built from them.
  if (auto st = manifest::ValidatePluginID(m.ID); !st) return Fail(st.error());
  if (auto st = manifest::ValidatePluginVersion(m.Version); !st) return Fail(st.error());

  // The flight covers a listing, this lock a plug-in id: two listings may carry the same id. It is
  // held until the function returns, through the guard.
  auto unlock = manager::lockPluginTree(base_, m.ID);
  struct Unlock {
    std::function<void()> f;
    ~Unlock() { f(); }
  } guard{unlock};
  // Checked under the tree lock and just before the files are moved, so a version revoked since
  // the download is still refused.
  if (auto st = verify::CheckNotRevoked(ctx, *db_, m.ID, m.Version); !st) {
    return Fail(Wrap(st.error(), "persist plugin manifest"));
  }
  std::set<std::string> had;
  // Read before PersistManifest can change the rows. A failed read is passed on as an error, not
  // as an empty set, so that "unknown" is not mistaken for "had no permissions".
  Result<std::set<std::string>> before = had;
  if (auto rows = pluginreg::PluginPermissionsRepo().ListPermissions(ctx, *db_, m.ID); rows) {
    for (const auto& p : *rows) had.insert(p.Permission);
    before = had;
  } else {
    logging::L().Warnf("[MarketplaceInstaller] read existing permissions of {}: {}", m.ID, rows.error());
    before = Fail(rows.error());
  }
  // Looked up before anything is written, because the undo below must know whether the plug-in was
  // there before.
  auto installed = pluginreg::PluginRepo().GetInstalledPluginVersion(ctx, *db_, m.ID);
  // The rename below needs the parent folder to exist, which it does not for a first install.
  fs::create_directories(base_ + "/" + m.ID, ec);
  if (ec) return Fail(Errorf("create plugin parent dir: {}", ec.message()));
  // The files of a reinstalled version stay until the registry took the new ones.
  auto st = manager::ReplaceVersionDir(
      base_ + "/" + m.ID + "/" + m.Version,
      [&](const std::string& live) -> Status {
        std::error_code e;
        // Moves the folder as a whole, since tmp_ also lies under base_. Afterwards the scratch
        // path is gone and its cleanup finds nothing.
        fs::rename(extract, live, e);
        if (e) return Fail(Errorf("move verified plugin into place: {}", e.message()));
        return Ok();
      },
      [&]() -> Status {
        manager::PersistOptions po{.InstalledFrom = std::string(source_url), .SHA256 = std::string(checksum),
                                   .Folder = base_ + "/" + m.ID + "/" + m.Version, .Trust = trustLevelOf(tier),
                                   .FromMarketplace = true};
        if (auto p = manager::PersistManifest(ctx, *db_, m, po); !p) return Fail(Wrap(p.error(), "persist plugin manifest"));
        pluginreg::CatalogEntry e{.ID = m.ID, .Version = m.Version, .Name = m.Name, .Description = m.Description,
                                  .Author = m.Author, .Website = m.Website, .Runtime = m.Runtime,
                                  .Entrypoint = m.Entrypoint, .PackageURL = std::string(source_url),
                                  .SHA256 = std::string(checksum), .Signature = m.Signature,
                                  .MinPOSVersion = m.MinPosVersion.empty() ? tillVersion() : m.MinPosVersion,
                                  .PublishedAt = FormatRFC3339UTC(clock::Now())};
        if (auto c = pluginreg::PluginReleasesRepo().UpsertCatalogEntry(ctx, *db_, e); !c) {
          // Only a plug-in known to be new is taken out again. For an existing one, or when the
          // lookup failed, the registration stays. The undo uses its own context, as a cancelled
          // ctx may be why the entry failed.
          if (installed && !installed->found) {
            if (auto u = manager::UninstallPlugin(Context::Background(), *db_, m.ID); !u) {
              logging::L().Warnf("[MarketplaceInstaller] undo failed install of {}: {}", m.ID, u.error());
            }
          }
          return Fail(Wrap(c.error(), "persist plugin catalog entry"));
        }
        return Ok();
      });
  if (!st) return Fail(st.error());
  // Grants come only once files and registry stand. A null pointer means that no confirmation was
  // given, which differs from a confirmed but empty set.
  manager::GrantDeclaredPermissions(ctx, *db_, m, before, actor, confirmed ? &*confirmed : nullptr);
  logging::L().Infof("[MarketplaceInstaller] installed {} v{} from listing {}", m.ID, m.Version, listing_id);
  return MarketplaceInstallResult{m.ID, m.Name, m.Version};
}

// Repeats the checks on the package, its manifest and the signature, then returns the manifest
// without installing. It takes no flight, so the kept package may be replaced or deleted by
// another call meanwhile, which then shows as an error.
Result<manifest::Manifest> MarketplaceInstaller::InspectStoreDownload([[maybe_unused]] const Context& ctx,
                                                                     std::string_view listing_id) const {
  if (!db_) return Fail(ErrInstallerNotConfigured);
  if (!verifier_->HasKey()) return Fail(ErrNoPublicKey);
  auto d = GetStoreDownload(listing_id);
  if (!d) return Fail(d.error());
  if (auto st = verifier_->VerifyArtifact(d->BundlePath, d->Checksum); !st) {
    return Fail(Wrap(st.error(), "verify bundle file"));
  }
  // A folder of its own: an install of the same listing may run meanwhile.
  static std::atomic<uint64_t> inspections{0};
  const std::string extract =
      tmp_ + "/inspect-" + listingSegment(listing_id) + "-" + std::to_string(inspections.fetch_add(1));
  std::error_code ec;
  // The counter starts at 0 in each process, so "inspect-a-0" may be left over from an earlier
  // run.
  fs::remove_all(extract, ec);
  RemoveOnExit cleanup{extract};
  fs::create_directories(extract, ec);
  if (ec) return Fail(Errorf("create inspect dir: {}", ec.message()));
  manager::Importer unpacker(*db_, base_, std::nullopt);
  if (auto st = unpacker.extractArchive(d->BundlePath, extract, "tar.gz"); !st) {
    return Fail(Wrap(st.error(), "extract plugin bundle"));
  }
  verify::VerificationResult vr;
  if (auto st = verifier_->VerifyManifest(extract + "/manifest.json", vr); !st) {
    return Fail(Wrap(st.error(), "verify manifest"));
  }
  if (!vr.Decoded) return Fail(Error("verify manifest: manifest missing"));
  if (vr.Manifest.Signature != d->Signature) {
    return Fail(Error("signature mismatch between marketplace metadata and manifest"));
  }
  return std::move(vr.Manifest);
}

// --- The store of kept downloads ----------------------------------------------

std::pair<std::string, std::string> MarketplaceInstaller::storeDownloadPaths(std::string_view listing_id) const {
  // Listing "acme/pay" gives "downloads/acme-pay.tar.gz" for the package and
  // "downloads/acme-pay.json" for its data.
  std::string stem = base_ + "/downloads/" + listingSegment(listing_id);
  return {stem + ".tar.gz", stem + ".json"};
}

// Goes by each file's last write time, so a package and its data may go in different sweeps; the
// readers below check for both. A missing folder just means there is nothing to sweep.
void MarketplaceInstaller::sweepStoreDownloads() const {
  std::error_code ec;
  fs::directory_iterator it(base_ + "/downloads", ec), end;
  if (ec) return;
  const auto limit = fs::file_time_type::clock::now() - StoreMaxAge;
  int removed = 0;
  for (; it != end; it.increment(ec)) {
    std::error_code e;
    if (it->is_directory(e) || e) continue;
    auto t = it->last_write_time(e);
    if (e || t > limit) continue;
    if (fs::remove(it->path(), e); e) {
      logging::L().Warnf("[MarketplaceInstaller] sweep stale store download {}: {}", it->path().string(), e.message());
    } else {
      ++removed;
    }
    if (ec) break;
  }
  if (removed) {
    logging::L().Infof("[MarketplaceInstaller] swept {} stale store download file(s) past {}h0m0s", removed,
                       StoreMaxAge.count());
  }
}

// Passes false for install, so a second store download waits and then runs itself, and an install
// waiting behind it is not handed a result.
Result<StoreDownload> MarketplaceInstaller::DownloadToStore(const Context& ctx,
                                                            const MarketplaceInstallRequest& req) const {
  return exclusive<Result<StoreDownload>>(listingSegment(TrimSpace(req.ListingID)), false,
                                          [&] { return downloadToStore(ctx, req); });
}

// Needs neither the database nor the public key: the manifest is first checked when the kept
// package is inspected or installed.
Result<StoreDownload> MarketplaceInstaller::downloadToStore(const Context& ctx,
                                                            const MarketplaceInstallRequest& req) const {
  if (!client_) return Fail(ErrInstallerNotConfigured);
  if (auto st = verify::RefuseCodeCanonicalType(req.CanonicalType); !st) return Fail(st.error());
  std::string listing = TrimmedCopy(req.ListingID);
  if (listing.empty()) return Fail(Error("listing_id is required"));
  sweepStoreDownloads();
  auto f = fetch(ctx, req);
  if (!f) return Fail(f.error());
  auto kept = keepDownload(*f);
  // For the marketplace, success here means the package was kept, not that it was installed.
  f->Acknowledge(kept ? "" : "download_not_kept");
  return kept;
}

Result<StoreDownload> MarketplaceInstaller::keepDownload(const Fetched& f) const {
  const std::string& listing = f.listing;
  // After a successful move there is nothing left to remove; on a failure this clears the part
  // file.
  RemoveOnExit part{f.file.FilePath};
  auto [pkg, meta] = storeDownloadPaths(listing);
  std::error_code ec;
  fs::create_directories(base_ + "/downloads", ec);
  if (ec) return Fail(Errorf("create downloads dir: {}", ec.message()));
  // Package first, data second: GetStoreDownload and ListStoreDownloads start from the .json, so a
  // first download cut off in between is not offered.
  if (auto st = PromoteToPermanent(f.file.FilePath, base_ + "/downloads", fs::path(pkg).filename().string()); !st) {
    return Fail(Wrap(st.error(), "keep downloaded bundle"));
  }
  StoreDownload d{listing, f.token.Version, f.token.ChecksumSHA256, f.token.Signature, f.token.BundleURL, pkg,
                  FormatRFC3339Nano(clock::Now(), 0)};
  nlohmann::json j = {{"listing_id", d.ListingID}, {"version", d.Version},         {"checksum_sha256", d.Checksum},
                      {"signature", d.Signature},   {"source_url", d.SourceURL},     {"bundle_path", d.BundlePath},
                      {"downloaded_at", d.DownloadedAt}};
  // Written aside and renamed, so a reader sees the old data or the whole new one. The ".tmp"
  // ending also keeps a leftover out of ListStoreDownloads.
  std::string tmp = meta + ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out << j.dump(2);
    // Closed before the test, because buffered bytes may fail to reach the disk only at this
    // point.
    out.close();
    if (!out) {
      fs::remove(tmp, ec);
      // The package goes too, as it cannot be verified without the checksum and signature that
      // were not saved.
      if (auto st = DeleteStoreDownload(listing); !st) {
        logging::L().Warnf("[MarketplaceInstaller] cleanup after metadata write failure for {}: {}", listing, st.error());
      }
      return Fail(Errorf("write download metadata: {}", std::strerror(errno)));
    }
  }
  fs::rename(tmp, meta, ec);
  if (ec) {
    DeleteStoreDownload(listing).Ignore("best effort; the rename's error is the one to answer");
    return Fail(Errorf("write download metadata: {}", ec.message()));
  }
  return d;
}

namespace {

std::optional<StoreDownload> decodeStoreDownload(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  // With exceptions switched off, broken JSON comes back as a discarded value. A missing or
  // non-text field becomes an empty string, so callers must check what they need.
  auto j = nlohmann::json::parse(in, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  auto text = [&](const char* k) { return j.contains(k) && j[k].is_string() ? j[k].get<std::string>() : ""; };
  return StoreDownload{text("listing_id"), text("version"),     text("checksum_sha256"), text("signature"),
                       text("source_url"), text("bundle_path"), text("downloaded_at")};
}

}  // namespace

Result<StoreDownload> MarketplaceInstaller::GetStoreDownload(std::string_view listing_id) const {
  auto [pkg, meta] = storeDownloadPaths(listing_id);
  std::error_code ec;
  if (!fs::exists(meta, ec)) {
    return Fail(Errorf("no downloaded bundle for listing {}: open {}: no such file or directory", listing_id, meta));
  }
  auto d = decodeStoreDownload(meta);
  if (!d) return Fail(Error("decode download metadata: invalid JSON"));
  // The path is built from the current base folder instead of taken from the data, so the package
  // read is the one that belongs to this listing.
  d->BundlePath = pkg;
  if (!fs::exists(pkg, ec)) {
    return Fail(Errorf("downloaded bundle missing for listing {}: stat {}: no such file or directory", listing_id, pkg));
  }
  return *d;
}

Status MarketplaceInstaller::DeleteStoreDownload(std::string_view listing_id) const {
  auto [pkg, meta] = storeDownloadPaths(listing_id);
  std::optional<Error> first;
  // Both files are tried even if the first fails, and the first error is the one answered. A file
  // that is already gone is no error.
  for (const auto& p : {pkg, meta}) {
    std::error_code ec;
    fs::remove(p, ec);
    if (ec && !first) first = Errorf("remove {}: {}", p, ec.message());
  }
  if (first) return Fail(*first);
  return Ok();
}

std::map<std::string, StoreDownload> MarketplaceInstaller::ListStoreDownloads() const {
  sweepStoreDownloads();
  std::map<std::string, StoreDownload> out;
  std::error_code ec;
  std::vector<fs::path> names;
  for (fs::directory_iterator it(base_ + "/downloads", ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code e;
    if (!it->is_directory(e) && it->path().extension() == ".json") names.push_back(it->path());
  }
  // Directory order is unspecified. Sorted, two data files naming the same listing give the same
  // winner each time: the later name.
  std::sort(names.begin(), names.end());
  for (const auto& p : names) {
    auto d = decodeStoreDownload(p.string());
    if (!d || d->ListingID.empty()) continue;
    // Drops the 5 characters of ".json", so "acme-pay.json" leads to "acme-pay.tar.gz".
    std::string stem = p.string().substr(0, p.string().size() - 5);
    if (std::error_code e; !fs::exists(stem + ".tar.gz", e)) continue;
    out[d->ListingID] = *d;
  }
  return out;
}

Result<MarketplaceInstallResult> MarketplaceInstaller::InstallFromStore(const Context& ctx,
                                                                        std::string_view listing_id,
                                                                        std::string_view tier,
                                                                        std::string_view actor,
                                                                        std::optional<std::set<std::string>> confirmed) const {
  // Passes false for install, so it waits for other work on the listing but then runs for itself,
  // as the package, tier and confirmation are its own.
  return exclusive<Result<MarketplaceInstallResult>>(listingSegment(listing_id), false, [&]()
                                                         -> Result<MarketplaceInstallResult> {
    if (!db_) return Fail(ErrInstallerNotConfigured);
    if (!verifier_->HasKey()) return Fail(ErrNoPublicKey);
    auto d = GetStoreDownload(listing_id);
    if (!d) return Fail(d.error());
    // No acknowledgement is sent, since DownloadToStore did that when the package was kept. After
    // failures other than a refused code plug-in the package stays, so the install can be tried
    // again without a download.
    auto r = installBundleFile(ctx, d->BundlePath, d->ListingID, d->Checksum, d->Signature, d->SourceURL, tier,
                               BuildArch(), nullptr, actor, confirmed);
    // A package this build can never run is of no use kept.
    if (r || Is(r.error(), verify::ErrCodePluginsRefused))
      DeleteStoreDownload(listing_id)
          .Ignore("a package kept past its use costs only disk; the next download replaces it");
    return r;
  });
}

// Builds an installer for one call. Calls still exclude each other by listing, because the flights
// are shared by the process.
Result<MarketplaceInstallResult> InstallListing(const Context& ctx, const config::Config& cfg, db::DB& db,
                                                const MarketplaceInstallRequest& req) {
  auto in = MarketplaceInstaller::New(&cfg, Client::New(cfg.Marketplace), &db, paths::Plugins());
  if (!in) return Fail(in.error());
  return (*in)->Install(ctx, req);
}

}  // namespace cv::plugins::market
