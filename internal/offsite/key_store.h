#pragma once
// The shop's backup key: 32 random bytes of one store id with a generation
// (1 for the first, one more for each later key), kept in the key file
// "offsite-backup.key" (JSON; folder 0700, file 0600) beside the older keys of
// the same shop. The fingerprint names a key to the cloud without sending it;
// DeriveKey gives the key that seals one backup.
//
// Every KeyStore method that touches a key file holds one process-wide mutex,
// whatever the folder, so no two of them ever read or write at once. The free
// functions share no state. A file of another shop or one this build cannot
// read is moved aside under a name of its own, never overwritten.

#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/offsite/bytes.h"

namespace cv::offsite {

extern const Error ErrNoKey;  // "offsitebackup: this till holds no backup key"

// Generations fit the recovery code's 16 bits.
inline constexpr int kMaxGeneration = 65535;

struct LoadedKey {
  SecretKey key;
  int generation = 0;
};

struct OlderKey {
  int Generation = 0;
  SecretKey DEK;
};

class KeyStore {
 public:
  // The key folder; empty means "keys" in the data folder.
  std::string Dir;

  // The current key of the store, or ErrNoKey.
  Result<LoadedKey> Load(std::string_view store_id) const;
  // The usable older keys of the store, newest first.
  std::vector<OlderKey> Older(std::string_view store_id) const;
  // Merges a key into the store's file: the highest generation stays current,
  // a key of a generation already held replaces it.
  Status Save(std::string_view store_id, int generation, std::span<const unsigned char> key) const;
  // A first key (generation 1); refused when the store has a key already.
  Result<LoadedKey> Generate(std::string_view store_id) const;
  // Removes the key file; a missing file is fine.
  void Delete() const;
  // Removes the key file only when it is a readable file of that store.
  void DeleteForStore(std::string_view store_id) const;
  // Drops one generation of the store's keys and keeps the others, the highest
  // of them current; removes the file when that key was its only one.
  void Forget(std::string_view store_id, int generation) const;

  std::string dir() const;
  std::string path() const;
};

// 32 lower-case hexadecimal characters naming a key.
std::string Fingerprint(std::span<const unsigned char> key);

// HKDF-SHA-256 of the backup key with the backup id as salt and the derivation
// label followed by the store id as info: the key that seals one backup.
Result<SecretKey> DeriveKey(std::span<const unsigned char> key, std::string_view store_id, const BackupID& backup_id);


}  // namespace cv::offsite
