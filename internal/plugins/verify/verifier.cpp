/*
 * Decides whether a plug-in package may be accepted and gathers rule and signature failures into
 * one answer. VerifyManifest decodes the file, runs the field rules, checks the first signature
 * and hands the folder to verifyContent for the second signature and the file digest; the gathered
 * messages become one error whose cause or detail tells the kind of refusal. Signatures are
 * checked over bytes rebuilt from the decoded record, not over the file's text. A verifier holds
 * nothing but its optional key. The artifact, executable and compatibility checks stand alone and
 * do not use the key.
 */
#include "internal/base/sha256.h"
#include "internal/plugins/verify/verifier.h"

#include "internal/plugins/manifest/install_refusal.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>

#include <openssl/evp.h>

#include "internal/base/hex.h"
#include "internal/base/text.h"
#include "internal/config/config.h"
#include "internal/logging/logger.h"
#include "internal/plugins/manifest/decode.h"
#include "internal/plugins/verify/content_digest.h"

namespace cv::plugins::verify {

// Wrapped as causes by VerifyManifest, so callers can tell the refusals apart with Is instead of
// comparing message text.
const Error ErrManifestUnsigned("plugin manifest is unsigned");
const Error ErrSignatureMismatch("plugin signature does not match");
const Error ErrNoMarketplaceKey("no marketplace signing key configured");

namespace {

constexpr std::string_view kCanonicalTypes[] = {
    "page",          "button",       "popup",       "payment",         "device",       "integration",
    "report",        "pricing",      "tax",         "import",          "export",       "hardware",
    "background_job", "scheduler",   "receipt_template", "customer_facing", "auth",   "notification",
    "delivery",      "theme",        "language",    "layout",          "channel"};

// Either case; the reason names the first offending byte or an odd length.
Result<std::vector<uint8_t>> decodeHex(std::string_view s) {
  // The loop below runs only after decoding failed and just finds the reason. A bad byte is
  // reported ahead of an odd length: "abc" has no bad byte and gets the length message, while
  // "zzz" names "z".
  if (auto raw = HexDecode(s)) return std::vector<uint8_t>(raw->begin(), raw->end());
  for (size_t i = 0; i < s.size(); ++i) {
    if (!std::isxdigit(static_cast<unsigned char>(s[i]))) {
      return Fail(Errorf("encoding/hex: invalid byte: U+{:04X} {}", static_cast<unsigned char>(s[i]),
                         Quote(std::string_view(&s[i], 1))));
    }
  }
  return Fail(Error("encoding/hex: odd length hex string"));
}

bool ed25519Verify(const std::array<uint8_t, 32>& key, std::string_view msg, const std::vector<uint8_t>& sig) {
  // An Ed25519 signature is exactly 64 bytes, so 126 hex digits (63 bytes) decode well but end
  // here as a failed verification.
  if (sig.size() != 64) return false;
  std::unique_ptr<EVP_PKEY, void (*)(EVP_PKEY*)> pkey(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.data(), key.size()), EVP_PKEY_free);
  std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!pkey || !md || EVP_DigestVerifyInit(md.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) return false;
  // OpenSSL answers 1 for a match and 0 or a negative value otherwise, so the result is compared
  // with 1 and not used as a truth value.
  return EVP_DigestVerify(md.get(), sig.data(), sig.size(), reinterpret_cast<const unsigned char*>(msg.data()),
                          msg.size()) == 1;
}

std::string joinTexts(const std::vector<std::string>& v, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < v.size(); ++i) {
    if (i) out += sep;
    out += v[i];
  }
  return out;
}

// The checks a manifest is held to before its signatures are looked at; each
// failing rule adds its own first message and never stops the ones after it.
std::vector<std::string> manifestChecks(const manifest::Manifest& m, std::vector<std::string>& settings_errs) {
  std::vector<std::string> errs;
  auto add = [&](const Status& st) {
    if (!st) errs.push_back(st.error().message());
  };
  // Settings failures go into both lists, which keeps settings_errs a subset of the returned
  // messages in the same order.
  auto setting = [&](const Status& st) {
    if (st) return;
    errs.push_back(st.error().message());
    settings_errs.push_back(st.error().message());
  };
  if (m.ID.empty()) errs.emplace_back("manifest missing required field: id");
  if (m.Name.empty()) errs.emplace_back("manifest missing required field: name");
  if (m.Version.empty()) errs.emplace_back("manifest missing required field: version");
  // The format rules run only on a value that is present, so a missing id or version yields one
  // message and not two.
  if (!m.ID.empty()) add(manifest::ValidatePluginID(m.ID));
  if (!m.Version.empty()) add(manifest::ValidatePluginVersion(m.Version));
  if (m.CanonicalType.empty()) errs.emplace_back("manifest missing required field: canonical_type");
  // Runtime "none" is the one case that needs no program; otherwise either of the two members will
  // do.
  if (m.Executable.empty() && m.Entrypoint.empty() && m.Runtime != "none") {
    errs.emplace_back("manifest missing required field: executable or entrypoint");
  }
  // An empty canonical_type matches no entry, so it is listed twice: as missing above and as
  // invalid here, with nothing after the colon.
  bool known = false;
  for (auto t : kCanonicalTypes) known = known || t == m.CanonicalType;
  if (!known) errs.push_back("invalid canonical_type: " + m.CanonicalType);
  if (m.DeviceArch.empty()) errs.emplace_back("manifest missing required field: device_arch");
  add(manifest::validateProvidesAndMarkets(m));
  add(manifest::validateABI3Fields(m));
  add(manifest::validateChannelFields(m));
  add(manifest::validateValidationPermissions(m));
  setting(manifest::validateSettingBoundPermissions(m));
  std::string allowed;
  for (auto t : manifest::SettingTypes()) allowed += (allowed.empty() ? "" : "|") + std::string(t);
  for (const auto& s : m.Settings) {
    // A setting without a type passes this check; only a type that is given and unknown is
    // refused.
    bool ok = s.Type.empty();
    for (auto t : manifest::SettingTypes()) ok = ok || t == s.Type;
    if (!ok) {
      setting(Fail(Errorf("manifest setting {} has invalid type {} (allowed: {})", Quote(s.Key), Quote(s.Type),
                          allowed)));
    }
  }
  setting(manifest::validateSettingForm(m));
  setting(manifest::validateSettingsV2(m));
  setting(manifest::validateSettingDefaults(m));
  add(manifest::validatePermissions(m));
  return errs;
}

// Takes the manifest by value, so emptying its members leaves the caller's record alone. A
// signature cannot cover itself, which is why both signature members are emptied in either form.
// Signing and verifying must both go through here, or their bytes would differ.
Result<std::string> signedBytes(manifest::Manifest m, bool keep_digest) {
  m.Signature.clear();
  m.ContentSignature.clear();
  if (!keep_digest) m.ContentDigest.clear();
  return manifest::MarshalManifest(m);
}

// A decimal part as the version comparison reads it: blanks, a sign, digits
// up to the first other character; none counts as 0.
int64_t versionPart(std::string_view p) {
  size_t i = 0;
  while (i < p.size() && (p[i] == ' ' || p[i] == '\t')) ++i;
  bool neg = false;
  if (i < p.size() && (p[i] == '+' || p[i] == '-')) neg = p[i++] == '-';
  int64_t v = 0;
  // The bound on v prevents overflow: below 2^56 (about 7.2e16) one more digit gives at most about
  // 7.2e17, well inside int64_t. Digits after that point are ignored.
  for (; i < p.size() && p[i] >= '0' && p[i] <= '9' && v < (int64_t{1} << 56); ++i) v = v * 10 + (p[i] - '0');
  return neg ? -v : v;
}

// Cuts at each dot and drops one leading lower-case "v": "v1.10.0" gives "1", "10", "0". There is
// at least one part, and "1." gives "1" and an empty part, which reads as 0. The views point into
// the caller's text.
std::vector<std::string_view> versionParts(std::string_view v) {
  if (v.starts_with('v')) v.remove_prefix(1);
  std::vector<std::string_view> parts;
  for (size_t i = 0;;) {
    size_t j = v.find('.', i);
    parts.push_back(v.substr(i, j == std::string_view::npos ? std::string_view::npos : j - i));
    if (j == std::string_view::npos) break;
    i = j + 1;
  }
  return parts;
}

// Shifting 0400 right walks the nine permission bits from owner read to others' execute, so a
// regular file with mode 0644 reads "-rw-r--r--".
std::string modeText(mode_t mode) {
  std::string s = S_ISDIR(mode) ? "d" : "-";
  const char* rwx = "rwxrwxrwx";
  for (int i = 0; i < 9; ++i) s += (mode & (0400 >> i)) ? rwx[i] : '-';
  return s;
}

}  // namespace

// Parts compare as numbers, so 2.10 is above 2.5.0, and 2.5 equals 2.5.0. Text after the digits of
// a part does not count: "1.0.0-rc1" equals "1.0.0".
int compareVersions(std::string_view a, std::string_view b) {
  auto pa = versionParts(a), pb = versionParts(b);
  for (size_t i = 0; i < std::max(pa.size(), pb.size()); ++i) {
    int64_t x = i < pa.size() ? versionPart(pa[i]) : 0;
    int64_t y = i < pb.size() ? versionPart(pb[i]) : 0;
    if (x != y) return x < y ? -1 : 1;
  }
  return 0;
}

// The one place that sets a key, after checking that the hex decodes to exactly 32 bytes, that is
// 64 digits. A configured key and a compiled one both pass through here.
Result<ManifestVerifier> parseManifestVerifierKey(std::string_view hex) {
  auto raw = decodeHex(hex);
  if (!raw) return Fail(Errorw("invalid public key hex: " + raw.error().message(), {raw.error()}));
  if (raw->size() != 32) return Fail(Errorf("invalid public key size: expected {}, got {}", 32, raw->size()));
  ManifestVerifier v;
  v.key_.emplace();
  std::copy(raw->begin(), raw->end(), v.key_->begin());
  return v;
}

Result<ManifestVerifier> newManifestVerifier(std::string_view compiled, std::string_view configured) {
  if (!compiled.empty()) {
    // Compared without regard to case, since the same key may be written in capitals and that is
    // no difference worth a warning.
    if (!configured.empty() && !EqualFoldASCII(configured, compiled)) {
      static std::once_flag once;
      std::call_once(once, [] {
        logging::L().Warnf("[Verifier] configured marketplace public key differs from the compiled-in key; using the "
                           "compiled key");
      });
    }
    // A compiled key that does not parse is an error of its own; the configured key is not tried
    // in its place.
    auto v = parseManifestVerifierKey(compiled);
    if (!v) return Fail(Errorw("compiled marketplace public key: " + v.error().message(), {v.error()}));
    return v;
  }
  if (!configured.empty()) return parseManifestVerifierKey(configured);
  // Having no key at all is not an error at this point. The refusal comes later, when
  // VerifyManifest finds key_ empty.
  return ManifestVerifier{};
}

Result<ManifestVerifier> NewManifestVerifier(std::string_view configured) {
  return newManifestVerifier(config::CompiledMarketplaceKey(), configured);
}

Result<std::string> legacySignedBytes(manifest::Manifest m) { return signedBytes(std::move(m), false); }
Result<std::string> contentSignedBytes(manifest::Manifest m) { return signedBytes(std::move(m), true); }

// Runs the signature and digest checks independently, so one package can collect a message from
// each. Both are needed: the signature ties the digest to the key, and the digest ties the files
// to the manifest.
std::vector<std::string> ManifestVerifier::verifyContent(const manifest::Manifest& m, const std::string& folder) const {
  // With either member missing there is nothing to compare, so this one message stands for both
  // checks and the folder is not read.
  if (m.ContentDigest.empty() || m.ContentSignature.empty()) {
    return {"manifest missing required field: content_digest/content_signature (public key is configured; the "
            "release must be re-signed by the marketplace)"};
  }
  std::vector<std::string> out;
  if (auto sig = decodeHex(m.ContentSignature); !sig) {
    out.push_back("invalid content_signature hex: " + sig.error().message());
  } else if (auto bytes = contentSignedBytes(m); !bytes) {
    // This method can be called on a verifier without a key, which counts as a failed signature.
    out.push_back("failed to create canonical content manifest: " + bytes.error().message());
  } else if (!key_ || !ed25519Verify(*key_, *bytes, *sig)) {
    out.emplace_back("manifest content signature verification failed");
    logging::L().Warnf("[Verifier] Content signature verification failed for plugin {}", m.ID);
  }
  auto digest = ComputeContentDigest(folder);
  if (!digest) {
    out.push_back(digest.error().message());
  } else if (*digest != m.ContentDigest) {
    out.push_back(fmt::format(
        "content digest mismatch: package files do not match the signed manifest (expected {}, got {})",
        m.ContentDigest, *digest));
    logging::L().Warnf("[Verifier] Content digest mismatch for plugin {}: expected {}, got {}", m.ID,
                       m.ContentDigest, *digest);
  }
  return out;
}

Status ManifestVerifier::VerifyManifest(const std::string& path, VerificationResult& out) const {
  // Clears what an earlier call left, so a read or parse failure leaves Decoded false and no old
  // messages.
  out = VerificationResult{};
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  if (in) text << in.rdbuf();
  if (!in || in.bad()) return Fail(Errorf("failed to read manifest: {}", std::strerror(errno)));
  auto decoded = manifest::DecodeManifest(text.str());
  if (!decoded) return Fail(Errorw("failed to parse manifest JSON: " + decoded.error().message(), {decoded.error()}));
  out.Manifest = std::move(*decoded);
  out.Decoded = true;
  const manifest::Manifest& m = out.Manifest;
  out.Errors = manifestChecks(m, out.SettingsErrors);
  // Set once the field rules have run, whatever they found; it does not report on the content
  // digest.
  out.ChecksumVerified = true;
  bool unsigned_manifest = false;
  // The count of rule failures alone, used below to tell a broken manifest from one whose
  // signatures or files do not match.
  size_t before_signatures = out.Errors.size();
  if (key_) {
    if (m.Signature.empty()) {
      out.Errors.emplace_back("manifest missing required field: signature (public key is configured)");
      unsigned_manifest = true;
    } else if (auto sig = decodeHex(m.Signature); !sig) {
      out.Errors.push_back("invalid signature hex: " + sig.error().message());
    } else if (auto bytes = legacySignedBytes(m); !bytes) {
      out.Errors.push_back("failed to create canonical manifest: " + bytes.error().message());
    } else if (!ed25519Verify(*key_, *bytes, *sig)) {
      out.Errors.emplace_back("manifest signature verification failed");
      logging::L().Warnf("[Verifier] Signature verification failed for plugin {}", m.ID);
    } else {
      out.SignatureVerified = true;
      logging::L().Infof("[Verifier] Manifest signature verified for plugin {}", m.ID);
    }
    if (m.ContentDigest.empty() || m.ContentSignature.empty()) unsigned_manifest = true;
    // The package is the folder that holds the manifest: "pkg/manifest.json" gives "pkg", a bare
    // "manifest.json" gives ".", and "/manifest.json" leaves an empty text that must become "/".
    std::string folder = path.find('/') == std::string::npos ? "." : path.substr(0, path.rfind('/'));
    if (folder.empty()) folder = "/";
    if (auto content = verifyContent(m, folder); !content.empty()) {
      out.Errors.insert(out.Errors.end(), content.begin(), content.end());
      // A good first signature is not enough: any content failure takes the flag back.
      out.SignatureVerified = false;
    }
  } else {
    out.Errors.emplace_back("no marketplace signing key configured, so the plugin cannot be verified");
  }
  if (!out.Errors.empty()) {
    Error e(fmt::format("manifest validation failed ({} error(s)): {}", out.Errors.size(), joinTexts(out.Errors, "; ")));
    // The causes are tried in order: no key, then unsigned, then mismatch, then settings. A
    // package that breaks a field rule and also fails its signature is reported as a rule failure,
    // not as a mismatch.
    if (!key_) return Fail(Errorw(fmt::format("{}: {}", ErrNoMarketplaceKey.message(), e.message()), {ErrNoMarketplaceKey, e}));
    if (unsigned_manifest) {
      return Fail(Errorw(fmt::format("{}: {}", ErrManifestUnsigned.message(), e.message()), {ErrManifestUnsigned, e}));
    }
    // Only the signature checks failed: the package is not what was signed.
    if (before_signatures == 0 && !out.SignatureVerified) return Fail(Errorw(e.message(), {ErrSignatureMismatch, e}));
    if (!out.SettingsErrors.empty()) {
      return Fail(e.WithDetail(
          manifest::InstallRefusal{manifest::InstallRefusal::Kind::kSettings, out.SettingsErrors.front(), ""}));
    }
    return Fail(e);
  }
  // The default goes in only after the signature checks, because the record was signed with an
  // empty runtime and filling it earlier would change the signed bytes. A refused manifest keeps
  // the empty value.
  if (out.Manifest.Runtime.empty()) {
    out.Manifest.Runtime = "wasm";
    manifest::warnDefaultRuntimeOnce(out.Manifest.ID);
  }
  return Ok();
}

// expected is the bare hex digest; the "sha256:" in the messages is added here. The stream is
// opened first just to report the system's reason when the file cannot be read.
Status ManifestVerifier::VerifyArtifact(const std::string& path, std::string_view expected) const {
  std::ifstream probe(path, std::ios::binary);
  if (!probe) return Fail(Errorf("failed to open artifact: open {}: {}", path, std::strerror(errno)));
  auto got = FileSHA256Hex(path);
  if (!got) return Fail(Errorw("failed to hash artifact: " + got.error().message(), {got.error()}));
  if (*got != expected) {
    logging::L().Warnf("[Verifier] Checksum mismatch: expected sha256:{}, got sha256:{}", expected, *got);
    return Fail(Errorf("artifact checksum mismatch: expected sha256:{}, got sha256:{}", expected, *got));
  }
  logging::L().Infof("[Verifier] Artifact checksum verified: {}", *got);
  return Ok();
}

Status ManifestVerifier::VerifyExecutable(const std::string& folder, std::string_view executable) const {
  // The program path comes from the package: it must stay inside it.
  if (auto st = validateContentPath(executable); !st) return st;
  std::string full = folder + "/" + std::string(executable);
  struct stat st {};
  if (stat(full.c_str(), &st) != 0) {
    if (errno == ENOENT) return Fail(Errorf("executable not found: {}", executable));
    return Fail(Errorf("failed to stat executable: stat {}: {}", full, std::strerror(errno)));
  }
  // Asked before the mode bits, because directories commonly carry execute bits and would pass the
  // next test. There, one execute bit of owner, group or others is enough.
  if (S_ISDIR(st.st_mode)) return Fail(Errorf("executable is a directory: {}", executable));
  if ((st.st_mode & 0111) == 0) {
    return Fail(Errorf("file is not executable: {} (permissions: {})", executable, modeText(st.st_mode)));
  }
  return Ok();
}

Status ManifestVerifier::VerifyCompatibility(const manifest::Manifest& m, std::string_view arch,
                                             std::string_view till_version) const {
  if (m.DeviceArch != arch && m.DeviceArch != "any") {
    return Fail(Errorf("incompatible architecture: plugin requires {}, system is {}", m.DeviceArch, arch));
  }
  // An empty minimum sets no limit, and a till at exactly the minimum version is accepted.
  if (!m.MinPosVersion.empty() && compareVersions(m.MinPosVersion, till_version) > 0) {
    return Fail(Errorf("incompatible POS version: plugin requires >= {}, system is {}", m.MinPosVersion, till_version));
  }
  return Ok();
}

}  // namespace cv::plugins::verify
