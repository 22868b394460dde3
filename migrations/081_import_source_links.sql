-- 081_import_source_links: which local record each row of an import source
-- became, per source and kind of record, so that a later run updates it
-- rather than duplicating it. No foreign key onto the local records; links
-- are never deleted.

CREATE TABLE import_source_links (
    source TEXT NOT NULL,
    entity TEXT NOT NULL,
    external_id TEXT NOT NULL,
    local_id TEXT NOT NULL,
    updated_at TEXT NOT NULL,
    PRIMARY KEY (source, entity, external_id)
);

CREATE INDEX idx_import_source_links_local ON import_source_links (source, entity, local_id);
