-- 145_refund_holds: what a refund takes back of a sale, held on the main till
-- before any money goes out, so that no two tills pay out the same goods or
-- the same money. A hold names the return it will become (its sale id); once
-- that return is in these books the hold counts no more, and stays as the
-- order the sale's parts were made in, which each part is priced after. A
-- hold whose refund never happened is released. Lines and bands are kept as
-- the return priced them: [{item_id, variant_id, unit_price, qty,
-- line_discount, order_type, tax_rate_bp}] and [[rate_bp, net, tax, gross]].

CREATE TABLE refund_holds (
    seq              INTEGER PRIMARY KEY AUTOINCREMENT,
    id               TEXT NOT NULL UNIQUE,
    original_sale_id TEXT NOT NULL,
    till_id          TEXT NOT NULL DEFAULT '',
    method           TEXT NOT NULL,
    total            INTEGER NOT NULL,
    discount         INTEGER NOT NULL DEFAULT 0,
    service_charge   INTEGER NOT NULL DEFAULT 0,
    lines            TEXT NOT NULL,
    bands            TEXT NOT NULL,
    created_at       TEXT NOT NULL
);
CREATE INDEX idx_refund_holds_sale ON refund_holds (original_sale_id);

-- On a till that follows a main till: the holds it asked for whose release
-- the main till has not confirmed yet.
CREATE TABLE refund_hold_releases (
    id         TEXT PRIMARY KEY,
    created_at TEXT NOT NULL
) WITHOUT ROWID;
