-- 121_kiosk_counter_orders_schema: the pay-at-counter orders of self-order
-- kiosks, table QR pages and guest orders from the cloud, as steps 026, 029,
-- 044 and 077 were meant to leave them. Those four steps are applied and
-- checksummed on every shop's database with no statements, so no database
-- holds the table yet: it is created here once, whole, and never guarded by
-- IF NOT EXISTS, so that a table of another shape stops the upgrade instead of
-- being kept.
--
-- The table belongs to the till that wrote it; nothing copies it to other
-- tills. display_no is the called-out "C-" number, unique per till (a number
-- freed while its row lives is renamed "<number>~<rowid>"). status is 'held'
-- (parked as the held sale of the same id) or 'open' (recorded before orders
-- were parked at once). Times are RFC 3339 UTC text with "Z"; collected_at is
-- never written. guest_order_id is the cloud's id of a guest order, NULL for
-- kiosk and table orders: its partial unique index makes a guest order
-- delivered twice fail its second insert.
CREATE TABLE kiosk_counter_orders (
    id TEXT PRIMARY KEY,
    display_no TEXT NOT NULL,
    order_type TEXT NOT NULL DEFAULT '',
    lines_json TEXT NOT NULL,
    status TEXT NOT NULL DEFAULT 'open',
    created_at TEXT NOT NULL,
    collected_at TEXT,
    table_id TEXT REFERENCES tables (id),
    guest_order_id TEXT
);

CREATE INDEX idx_kiosk_counter_orders_status ON kiosk_counter_orders (status);
CREATE INDEX idx_kiosk_counter_orders_table ON kiosk_counter_orders (table_id);
CREATE UNIQUE INDEX idx_kiosk_counter_orders_display_no ON kiosk_counter_orders (display_no);
CREATE UNIQUE INDEX idx_kiosk_counter_orders_guest_order_id ON kiosk_counter_orders (guest_order_id)
    WHERE guest_order_id IS NOT NULL;
