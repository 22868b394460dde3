-- 101_plugin_revoked_releases
--
-- Releases the marketplace revoked, as its feed last listed them. No link to
-- plugins: the record outlives an uninstall, so a cached package of a revoked
-- release cannot be imported again. An empty version means every version.

CREATE TABLE IF NOT EXISTS plugin_revoked_releases (
    manifest_id TEXT NOT NULL,
    version TEXT NOT NULL DEFAULT '',
    listing_id TEXT NOT NULL DEFAULT '',
    reason TEXT NOT NULL DEFAULT '',
    action TEXT NOT NULL DEFAULT '',
    recorded_at TEXT NOT NULL,
    PRIMARY KEY (manifest_id, version)
);
