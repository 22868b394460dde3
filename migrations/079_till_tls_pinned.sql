-- 079_till_tls_pinned: the tills that have proved themselves over pinned LAN
-- TLS; from then on the main till refuses their bearer on plain HTTP. Stays on
-- the main till. A re-joined till gets a new tills row and starts unpinned.

CREATE TABLE till_tls_pinned (
    till_id TEXT PRIMARY KEY REFERENCES tills (id) ON DELETE CASCADE,
    pinned_at TEXT NOT NULL
);
