-- 050_sync_asset_ledger: the pictures a till that follows a main till copied
-- from it, per family and path, as they were when written, and how long the
-- main till's listing has left them out. Only a file listed here and still
-- as copied may ever be removed; a picture added on this till gets no row.
-- Re-runnable: a till that applied this step while it was still empty runs
-- it again.

CREATE TABLE IF NOT EXISTS sync_asset_ledger (
    scope               TEXT NOT NULL,
    path                TEXT NOT NULL,
    size                INTEGER NOT NULL,
    mod                 INTEGER NOT NULL,
    unreferenced_since  INTEGER,
    unreferenced_misses INTEGER NOT NULL DEFAULT 0,
    PRIMARY KEY (scope, path)
);
