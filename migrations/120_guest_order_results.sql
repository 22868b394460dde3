-- 120_guest_order_results: the outcome of each guest order the cloud handed
-- to the main till, keyed by the cloud's guest order id. A directive that
-- comes again gets the stored outcome back instead of a second order, and an
-- outcome the cloud has not acknowledged (posted = 0) is posted again at the
-- next check-in. The first stored outcome wins and never changes. Rows are
-- pruned by the store's next write: posted ones after 24 hours, unposted
-- ones after 48. created_at is RFC 3339 UTC to the second, so the prune
-- compares it as text. This till's own bookkeeping: no admin-data counter,
-- never copied to other tills.
CREATE TABLE guest_order_results (
    guest_order_id TEXT PRIMARY KEY,
    directive_id TEXT NOT NULL,
    status TEXT NOT NULL,
    message TEXT NOT NULL DEFAULT '',
    display_no TEXT NOT NULL DEFAULT '',
    total_minor INTEGER NOT NULL DEFAULT 0,
    currency TEXT NOT NULL DEFAULT '',
    posted INTEGER NOT NULL DEFAULT 0,
    created_at TEXT NOT NULL
);

CREATE INDEX idx_guest_order_results_posted ON guest_order_results (posted, created_at);
