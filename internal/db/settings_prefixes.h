#pragma once
// Settings that belong to the till rather than to the shop's data, by key
// prefix, and their deletion: a copy of the database that leaves this till
// (a join snapshot, an uploaded or off-site backup) must not carry them.

#include <array>
#include <span>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/db/querier.h"

namespace cv::db {

// The till's cloud identity: its device credentials, endpoint, terms and
// install identity.
inline constexpr std::array<std::string_view, 7> CloudIdentityPrefixes = {
    "marketplace.device_", "marketplace.token",  "marketplace.endpoint", "marketplace.enrolled_at",
    "marketplace.paired_at", "marketplace.terms_", "till_identity.",
};

// What the till knows of the copies of its backups: the off-site copies'
// state, key choice and pending upload (all "backup.offsite."), and the last
// copy taken off the till with its reminder. A copy of the books on another
// till says nothing of that till's own copies.
inline constexpr std::array<std::string_view, 3> BackupCopyPrefixes = {
    "backup.offsite.", "backup.last_copied_at", "backup.copy_reminder_since"};
// The off-site copies alone: a till that follows a main till makes none.
inline constexpr std::array<std::string_view, 1> OffsiteCopyPrefixes = {"backup.offsite."};

// Deletes every setting whose key begins with one of the prefixes, in order;
// "_" and "%" in a prefix are plain characters. The first failure stops it:
// "delete <prefix>* settings: ...".
Status DeleteSettingsPrefixes(const Context& ctx, Querier& q, std::span<const std::string_view> prefixes);

}  // namespace cv::db
