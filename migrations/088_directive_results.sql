-- 088_directive_results: the first result of each cloud directive this till
-- applied. A directive delivered again (its result never reached the cloud)
-- is answered from here instead of being applied twice.

CREATE TABLE directive_results (
    directive_id TEXT PRIMARY KEY,
    directive_type TEXT NOT NULL,
    status TEXT NOT NULL,
    message TEXT NOT NULL DEFAULT '',
    posted INTEGER NOT NULL DEFAULT 0,
    created_at TEXT NOT NULL
);

CREATE INDEX idx_directive_results_posted ON directive_results(posted, created_at);
