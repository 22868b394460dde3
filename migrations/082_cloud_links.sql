-- 082_cloud_links: which local record each of the cloud's catalogue rows
-- became on the main till, and the latest refusal of each cloud row the till
-- would not apply. "base" (the uploadable fields last adopted from the cloud)
-- and "echo_version" (the version of the till's own accepted upload) belong to
-- the outbox that sends the till's edits back.

CREATE TABLE cloud_links (
    entity TEXT NOT NULL,
    cloud_id TEXT NOT NULL,
    local_id TEXT NOT NULL,
    version INTEGER NOT NULL,
    gen INTEGER NOT NULL DEFAULT 0,
    updated_at TEXT NOT NULL,
    base TEXT,
    echo_version INTEGER NOT NULL DEFAULT 0,
    PRIMARY KEY (entity, cloud_id)
);

CREATE INDEX idx_cloud_links_local ON cloud_links(entity, local_id);

CREATE TABLE cloud_apply_failures (
    entity TEXT NOT NULL,
    cloud_id TEXT NOT NULL,
    version INTEGER NOT NULL,
    reason TEXT NOT NULL,
    at TEXT NOT NULL,
    PRIMARY KEY (entity, cloud_id)
);
