-- 119_channel_order_actions: what staff asked the channel to do with an
-- order (accept, pick, pack, ship, cancel), queued on the main till until
-- the cloud answers. seq is the queue order and is never reused; action_id
-- is the cloud's idempotency key. An applied action leaves the queue, unless
-- the channel could not take it itself (state noted); a refused or blocked
-- one stays until staff dismiss it. Carrier and tracking are the shop's own
-- shipment data. Times are RFC 3339 UTC to the second. This till's own
-- bookkeeping: no admin-data counter.
CREATE TABLE channel_order_actions (
    seq INTEGER PRIMARY KEY AUTOINCREMENT,
    action_id TEXT NOT NULL UNIQUE,
    order_id TEXT NOT NULL REFERENCES channel_orders (id) ON DELETE CASCADE,
    connection_id TEXT NOT NULL,
    external_order_id TEXT NOT NULL,
    action TEXT NOT NULL CHECK (action IN ('accept', 'pick', 'pack', 'ship', 'cancel')),
    base_revision INTEGER NOT NULL CHECK (base_revision >= 1),
    created_at TEXT NOT NULL,
    staff_id TEXT NOT NULL DEFAULT '',
    carrier TEXT NOT NULL DEFAULT '',
    tracking_number TEXT NOT NULL DEFAULT '',
    tracking_url TEXT NOT NULL DEFAULT '',
    cancel_reason TEXT NOT NULL DEFAULT '',
    cancel_restock INTEGER NOT NULL DEFAULT 0,
    state TEXT NOT NULL DEFAULT 'pending' CHECK (state IN ('pending', 'refused', 'noted', 'blocked')),
    result_code TEXT NOT NULL DEFAULT '',
    writeback TEXT NOT NULL DEFAULT '',
    answered_at TEXT NOT NULL DEFAULT ''
);

CREATE INDEX idx_channel_order_actions_order ON channel_order_actions (order_id, seq);
CREATE INDEX idx_channel_order_actions_state ON channel_order_actions (state, seq);
