/*
 * Keeps a till's backup keys for one shop in a single JSON file, with a current key and any older
 * generations. A save merges what the file already holds for that shop, sets another shop's file
 * aside, and then swaps in a complete new file. The store's public operations take one
 * process-wide lock, and the helpers they call expect it to be held. Key text is wiped from the
 * buffers used along the way. Two functions at the end need no file: one names a key by a digest,
 * the other derives a key for a single backup.
 */
#include "internal/base/sha256.h"
#include "internal/offsite/key_store.h"

#include <fcntl.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <mutex>
#include <optional>

#include <nlohmann/json.hpp>

#include "internal/base/base64.h"
#include "internal/base/hex.h"
#include "internal/base/oserror.h"
#include "internal/base/read_file.h"
#include "internal/offsite/json_wipe.h"
#include "internal/offsite/key_store_internal.h"
#include "internal/offsite/labels.h"
#include "internal/paths/paths.h"

namespace cv::offsite {

// Load gives this for a missing file, a file it cannot parse, another shop's file and a current
// key that does not decode, so callers cannot tell these apart.
const Error ErrNoKey("offsitebackup: this till holds no backup key");

namespace {

using ojson = nlohmann::ordered_json;

constexpr std::string_view kFileName = "offsite-backup.key";

// Shared by every KeyStore in the process, since two of them may point at the same folder. It is
// not recursive: code that already holds it must call saveLocked, as Save would deadlock.
std::mutex& fileMu() {
  static std::mutex mu;
  return mu;
}

// A test's stand-in for rename(2), to fail the swap; none in a running till.
std::function<int(const char*, const char*)>& renameFn() {
  static std::function<int(const char*, const char*)> fn;
  return fn;
}

// An empty std::function tests as false, so the real rename is used unless a test has set its own.
int doRename(const char* from, const char* to) {
  if (auto& fn = renameFn()) return fn(from, to);
  return ::rename(from, to);
}

const Error& invalidKey() {
  static const Error e("offsitebackup: refusing to save an invalid key");
  return e;
}

// A key text kept in a string that is wiped when it goes.
struct WipedText {
  std::string s;
  ~WipedText() { zero(std::span<char>(s.data(), s.size())); }
};

// Declaring the copy operations suppresses the implicit move, so moving an Entry copies it and the
// source is wiped by its own destructor. The same happens to the old elements when a vector grows.
struct Entry {
  int generation = 0;
  std::string dek_b64;
  ~Entry() { zero(std::span<char>(dek_b64.data(), dek_b64.size())); }
  Entry() = default;
  Entry(int g, std::string k) : generation(g), dek_b64(std::move(k)) {}
  Entry(const Entry&) = default;
  Entry& operator=(const Entry&) = default;
};

// As saved, the current entry has the highest generation and no generation appears twice. A file
// read from disk is not checked for this.
struct KeyFile {
  std::string store_id;
  Entry current;
  std::vector<Entry> older;
};

bool validGeneration(const ojson& j) {
  if (!j.is_number_integer()) return false;
  auto g = j.get<int64_t>();
  return g >= 1 && g <= kMaxGeneration;
}

// The file as this build reads it: version 1, a store id, a current entry.
// Older entries are taken as they stand; callers check their keys.
std::optional<KeyFile> parse(std::string_view text) {
  // The last argument turns exceptions off, so broken JSON comes back as a discarded value.
  ojson j = ojson::parse(text, nullptr, false);
  if (j.is_discarded()) return std::nullopt;
  // A rejected document may still carry a key, so it is wiped on these exits as well.
  if (!j.is_object()) {
    wipeJSONStrings(j);
    return std::nullopt;
  }
  auto v = j.find("v");
  auto sid = j.find("store_id");
  auto gen = j.find("generation");
  auto dek = j.find("dek_b64");
  if (v == j.end() || !v->is_number_integer() || v->get<int64_t>() != 1 || sid == j.end() || !sid->is_string() ||
      sid->get_ref<const std::string&>().empty() || gen == j.end() || !validGeneration(*gen) || dek == j.end() ||
      !dek->is_string()) {
    wipeJSONStrings(j);
    return std::nullopt;
  }
  KeyFile f;
  f.store_id = sid->get<std::string>();
  f.current = Entry(static_cast<int>(gen->get<int64_t>()), dek->get<std::string>());
  // A malformed older entry is skipped by itself, so it does not make the current key unreadable.
  if (auto older = j.find("older"); older != j.end() && older->is_array()) {
    for (const auto& e : *older) {
      if (!e.is_object()) continue;
      auto g = e.find("generation");
      auto k = e.find("dek_b64");
      if (g == e.end() || !validGeneration(*g) || k == e.end() || !k->is_string()) continue;
      f.older.emplace_back(static_cast<int>(g->get<int64_t>()), k->get<std::string>());
    }
  }
  // The KeyFile has its own copies of the texts by now, so wiping the document does not harm it.
  wipeJSONStrings(j);
  return f;
}

// Text that decodes to any other length than a key's is refused, and out is then left unchanged.
// The decoded bytes are wiped on both paths.
bool decodeKey(std::string_view b64, SecretKey& out) {
  std::vector<unsigned char> raw;
  bool ok = Base64DecodeInto(b64, raw) && raw.size() == kKeySize;
  if (ok) out = SecretKey(raw);
  zero(raw);
  return ok;
}

std::optional<std::string> readText(const std::string& path) {
  auto r = ReadFile(path);
  if (!r) return std::nullopt;
  return std::move(*r);
}

// The key file when it is a readable file of that store.
std::optional<KeyFile> storeFile(const std::string& path, std::string_view store_id) {
  if (store_id.empty()) return std::nullopt;
  auto text = readText(path);
  if (!text) return std::nullopt;
  WipedText wiped{std::move(*text)};
  auto f = parse(wiped.s);
  // Another shop's file counts as no file. This keeps a till that was linked elsewhere from
  // loading, changing or deleting that shop's keys through the callers here.
  if (!f || f->store_id != store_id) return std::nullopt;
  return f;
}

// Sixteen hex digits are the first 8 bytes of the digest, short enough for a file name.
std::string sha16(std::string_view s) { return SHA256Hex(s).substr(0, 16); }

// Where a file that is not this store's goes, so no key is ever forgotten. The
// name comes from a digest, never from the file's own text.
std::string asideStem(const std::optional<KeyFile>& f, std::string_view text) {
  // Must give the same name as own_aside in saveLocked, or keys set aside would not be found when
  // the till returns to that shop.
  if (f) return "offsite-backup-" + sha16(f->store_id);
  return "offsite-backup-unreadable-" + sha16(text);
}

// Temporary file, flush, 0600, rename: a failure leaves the target as it was
// and no temporary file behind.
Status writeSafely(const std::string& dir, const std::string& target, std::string_view bytes) {
  // Made in the target's own folder because rename replaces a file in one step just within one
  // file system. mkstemps fills in the six X in place, and the 4 is the length of ".tmp".
  std::string tmpl = dir + "/offsite-backup-XXXXXX.tmp";
  int fd = ::mkstemps(tmpl.data(), 4);
  if (fd < 0) return Fail(Errorw(fmt::format("offsitebackup: write key file: {}", OSError("create", tmpl, errno)),
                                 {OSError("create", tmpl, errno)}));
  auto fail = [&](Error e) {
    ::unlink(tmpl.c_str());
    return Fail(Errorw(fmt::format("offsitebackup: write key file: {}", e), {e}));
  };
  if (::fchmod(fd, 0600) != 0) {
    // Kept before close, which may overwrite errno.
    int e = errno;
    ::close(fd);
    return fail(OSError("chmod", tmpl, e));
  }
  if (auto st = fdSink(fd)(bytes); !st) {
    ::close(fd);
    return fail(st.error());
  }
  // The bytes must reach the disk before the rename; otherwise a power cut could leave the new
  // name on an incomplete file.
  if (::fsync(fd) != 0) {
    int e = errno;
    ::close(fd);
    return fail(OSError("sync", tmpl, e));
  }
  if (::close(fd) != 0) return fail(OSError("close", tmpl, errno));
  // Until this succeeds the old key file is still in place, and afterwards readers find the new
  // one whole.
  if (doRename(tmpl.c_str(), target.c_str()) != 0) return fail(OSError("rename", tmpl, errno));
  return Ok();
}

// The first entry of a generation wins, and the current one beats them all. With current 4 and
// older 3, 3, 4, 2 the result is 3, 2.
void dedupeOlder(KeyFile& f) {
  std::vector<Entry> kept;
  for (const auto& e : f.older) {
    if (e.generation == f.current.generation) continue;
    bool seen = false;
    for (const auto& k : kept) seen = seen || k.generation == e.generation;
    if (!seen) kept.push_back(e);
  }
  f.older = std::move(kept);
}

// Writes the fields parse demands, including version 1. The "older" list is left out when empty,
// which parse accepts.
WipedText encode(const KeyFile& f) {
  ojson j;
  j["v"] = 1;
  j["store_id"] = f.store_id;
  j["generation"] = f.current.generation;
  j["dek_b64"] = f.current.dek_b64;
  if (!f.older.empty()) {
    ojson arr = ojson::array();
    for (const auto& e : f.older) arr.push_back({{"generation", e.generation}, {"dek_b64", e.dek_b64}});
    j["older"] = std::move(arr);
  }
  WipedText out{j.dump()};
  wipeJSONStrings(j);
  return out;
}

}  // namespace

void setKeyRenameForTest(std::function<int(const char*, const char*)> rename) { renameFn() = std::move(rename); }

std::string KeyStore::dir() const { return Dir.empty() ? paths::Data({"keys"}) : Dir; }
std::string KeyStore::path() const { return paths::Join({dir(), kFileName}); }

Result<LoadedKey> KeyStore::Load(std::string_view store_id) const {
  std::lock_guard lock(fileMu());
  auto f = storeFile(path(), store_id);
  if (!f) return Fail(ErrNoKey);
  LoadedKey out;
  if (!decodeKey(f->current.dek_b64, out.key)) return Fail(ErrNoKey);
  out.generation = f->current.generation;
  return out;
}

// Entries whose key does not decode are left out instead of failing the call.
std::vector<OlderKey> KeyStore::Older(std::string_view store_id) const {
  std::lock_guard lock(fileMu());
  std::vector<OlderKey> out;
  auto f = storeFile(path(), store_id);
  if (!f) return out;
  for (const auto& e : f->older) {
    OlderKey k;
    k.Generation = e.generation;
    if (decodeKey(e.dek_b64, k.DEK)) out.push_back(std::move(k));
  }
  // The file does not promise an order, so the keys are sorted here with the newest generation
  // first.
  std::stable_sort(out.begin(), out.end(), [](const OlderKey& a, const OlderKey& b) { return a.Generation > b.Generation; });
  return out;
}

namespace {

// The caller must hold fileMu. Taking no lock here lets Generate check for a key and save a new
// one as a single step.
Status saveLocked(const KeyStore& ks, std::string_view store_id, int generation, std::span<const unsigned char> key) {
  // Refused before anything on disk is touched, so bad arguments cannot move or replace an
  // existing file.
  if (store_id.empty() || key.size() != kKeySize || generation < 1 || generation > kMaxGeneration) {
    return Fail(invalidKey());
  }
  const std::string dir = ks.dir();
  if (auto st = paths::MkdirAll(dir, 0700); !st) {
    return Fail(Errorw(fmt::format("offsitebackup: create key dir: {}", st.error()), {st.error()}));
  }
  (void)::chmod(dir.c_str(), 0700);  // an older folder may be wider; the save goes on either way

  KeyFile rec;
  rec.store_id = std::string(store_id);
  rec.current = Entry(generation, Base64Encode(key));

  const std::string target = ks.path();
  const std::string own_aside = paths::Join({dir, "offsite-backup-" + sha16(store_id) + ".key"});
  std::optional<std::string> existing_path;  // a file of this store whose keys merge in
  std::optional<KeyFile> existing;
  bool move_aside = false;  // the key file is not this store's: it is kept aside, never overwritten
  std::string aside_stem;
  // A file whose current key cannot be read is not merged, where its entry could be dropped, but kept whole.
  auto mergeable = [&](const std::string& path, bool is_target) {
    auto text = readText(path);
    if (!text) return;
    WipedText wiped{std::move(*text)};
    auto f = parse(wiped.s);
    SecretKey probe;
    if (f && f->store_id == store_id && decodeKey(f->current.dek_b64, probe)) {
      existing = std::move(f);
      existing_path = path;
    } else if (is_target) {
      move_aside = true;
      aside_stem = asideStem(f, wiped.s);
    }
  };
  mergeable(target, true);
  // Coming back to a shop whose file was set aside: its keys merge in again.
  if (!existing) mergeable(own_aside, false);
  // The highest generation ends up current, even if it is not the one being saved. Saving 3 into a
  // file with current 5 and older 2 starts from 3, then 5 takes its place and 3 becomes older,
  // then 2 follows: current 5, older 3, 2.
  if (existing) {
    std::vector<Entry> walk;
    walk.push_back(existing->current);
    walk.insert(walk.end(), existing->older.begin(), existing->older.end());
    for (const auto& e : walk) {
      // The key being saved replaces a stored one of the same generation.
      if (e.generation == rec.current.generation) continue;
      if (e.generation > rec.current.generation) {
        rec.older.push_back(rec.current);
        rec.current = e;
      } else {
        rec.older.push_back(e);
      }
    }
  }
  // If the saved key was displaced by a higher one, it was added before any stored entry of its
  // generation, so keeping the first keeps the saved key.
  dedupeOlder(rec);

  if (move_aside) {
    // An earlier copy under the same name is another moment of that shop's keys: keep both.
    std::string aside_to = paths::Join({dir, aside_stem + ".key"});
    // The first copy has no number, so the next ones become "-2", "-3" and so on until a name is
    // free.
    for (int n = 2; ::access(aside_to.c_str(), F_OK) == 0; ++n) {
      aside_to = paths::Join({dir, aside_stem + "-" + std::to_string(n) + ".key"});
    }
    // The other file has to be out of the way before writeSafely renames over the target. If it
    // cannot be moved, the save stops and that file stays where it was.
    if (doRename(target.c_str(), aside_to.c_str()) != 0) {
      Error e = OSError("rename", target, errno);
      return Fail(Errorw(fmt::format("offsitebackup: keep another key file: {}", e), {e}));
    }
    (void)::chmod(aside_to.c_str(), 0600);  // it held keys; it stays owner-only
  }
  WipedText text = encode(rec);
  if (auto st = writeSafely(dir, target, text.s); !st) return st;
  // Removed just after the merged file is in place; if the write fails, the keys are still in the
  // aside file.
  if (existing_path && *existing_path == own_aside) (void)::unlink(own_aside.c_str());  // now merged into the file
  return Ok();
}

}  // namespace

Status KeyStore::Save(std::string_view store_id, int generation, std::span<const unsigned char> key) const {
  std::lock_guard lock(fileMu());
  return saveLocked(*this, store_id, generation, key);
}

// The check and the save share one lock, so two callers in this process cannot both make a first
// key. A file of another shop, or one whose current key does not decode, is no obstacle here:
// saveLocked moves it aside.
Result<LoadedKey> KeyStore::Generate(std::string_view store_id) const {
  std::lock_guard lock(fileMu());
  if (!store_id.empty()) {
    if (auto text = readText(path())) {
      WipedText wiped{std::move(*text)};
      auto f = parse(wiped.s);
      SecretKey probe;
      if (f && f->store_id == store_id && decodeKey(f->current.dek_b64, probe)) {
        return Fail(Error("offsitebackup: a backup key already exists"));
      }
    }
  }
  LoadedKey out;
  out.generation = 1;
  if (RAND_bytes(out.key.mut().data(), static_cast<int>(kKeySize)) != 1) {
    return Fail(Error("crypto/rand: random source failed"));
  }
  if (auto st = saveLocked(*this, store_id, 1, out.key.span()); !st) return Fail(st.error());
  return out;
}

// Removes the key file whichever shop it belongs to. Files set aside under other names stay.
void KeyStore::Delete() const {
  std::lock_guard lock(fileMu());
  (void)::unlink(path().c_str());  // a missing file is what was wanted
}

// Does nothing when the file belongs to another shop or cannot be parsed.
void KeyStore::DeleteForStore(std::string_view store_id) const {
  std::lock_guard lock(fileMu());
  if (storeFile(path(), store_id)) (void)::unlink(path().c_str());  // a missing file is what was wanted
}

// Takes one generation out and, if it was the current one, promotes the highest that remains.
// Forgetting 4 from current 4 and older 3, 2 leaves current 3 and older 2.
void KeyStore::Forget(std::string_view store_id, int generation) const {
  std::lock_guard lock(fileMu());
  auto f = storeFile(path(), store_id);
  if (!f) return;
  std::erase_if(f->older, [&](const Entry& e) { return e.generation == generation; });
  if (f->current.generation == generation) {
    if (f->older.empty()) {
      (void)::unlink(path().c_str());  // that key was all the file held
      return;
    }
    auto top = std::max_element(f->older.begin(), f->older.end(),
                                [](const Entry& a, const Entry& b) { return a.generation < b.generation; });
    // Copied before the erase, because top points into the vector that shrinks on the next line.
    f->current = *top;
    f->older.erase(top);
  }
  dedupeOlder(*f);
  WipedText out = encode(*f);
  writeSafely(dir(), path(), out.s).Ignore("a failure leaves the file as it was; the key in it is only unapproved");
}

// Hashes a fixed label followed by the key and keeps the first 16 bytes, which gives 32 hex
// digits. The label sets the result apart from a plain hash of the key, and the key cannot be read
// back from it. Changing the label or the length would make every registered key look foreign.
std::string Fingerprint(std::span<const unsigned char> key) {
  std::vector<unsigned char> in(kFingerprintLabel.begin(), kFingerprintLabel.end());
  in.insert(in.end(), key.begin(), key.end());
  SHA256Sum d = SHA256Of(in);
  zero(in);
  return HexEncode(std::span(d.data(), 16));
}

// HKDF with SHA-256 turns the shop's key into one for a single backup: the backup id is the salt,
// and the label plus store id is the info. The same inputs give the same key again, so the backup
// id is needed to restore.
Result<SecretKey> DeriveKey(std::span<const unsigned char> key, std::string_view store_id, const BackupID& backup_id) {
  if (key.size() != kKeySize) return Fail(Errorf("offsitebackup: backup key must be {} bytes", kKeySize));
  std::string info(kDeriveLabel);
  info += store_id;
  EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
  EVP_KDF_CTX* kctx = kdf ? EVP_KDF_CTX_new(kdf) : nullptr;
  // The context holds its own reference to the algorithm, so this one can go at once. Freeing a
  // null pointer does nothing.
  EVP_KDF_free(kdf);
  if (!kctx) return Fail(Error("offsitebackup: HKDF unavailable"));
  char digest[] = "SHA256";
  // The parameters point at these buffers instead of copying them, so digest, info and the
  // caller's spans must live until the derivation is done. A length of 0 for the digest name means
  // it is measured as a C string.
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<unsigned char*>(key.data()), key.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, const_cast<unsigned char*>(backup_id.data()),
                                        backup_id.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, info.data(), info.size()),
      OSSL_PARAM_construct_end(),
  };
  SecretKey out;
  int ok = EVP_KDF_derive(kctx, out.mut().data(), kKeySize, params);
  // Freed before the result is checked, so the failure path does not leak the context.
  EVP_KDF_CTX_free(kctx);
  if (ok != 1) return Fail(Error("offsitebackup: HKDF failed"));
  return out;
}


}  // namespace cv::offsite
