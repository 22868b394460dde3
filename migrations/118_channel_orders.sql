-- 118_channel_orders: orders placed at a sales channel (a web shop or a
-- marketplace the cloud connects to the shop), one row per order, and their
-- lines. Each delivery carries one whole revision of an order; the revision
-- is the only ordering between deliveries. (connection_id, external_order_id)
-- is the order's natural key. This till's own bookkeeping: no admin-data
-- counter, never copied to other tills.
--
-- Amounts are signed minor units of the order's currency, rates basis
-- points, quantities whole units. created_at and updated_at are RFC 3339 UTC
-- to the second; placed_at is the channel's text as received.
CREATE TABLE channel_orders (
    id TEXT PRIMARY KEY,
    connection_id TEXT NOT NULL,
    plugin_key TEXT NOT NULL,
    external_order_id TEXT NOT NULL,
    external_version TEXT NOT NULL DEFAULT '',
    revision INTEGER NOT NULL,
    last_directive_id TEXT NOT NULL DEFAULT '',
    order_number TEXT NOT NULL DEFAULT '',
    placed_at TEXT NOT NULL,
    currency TEXT NOT NULL DEFAULT '',
    status TEXT NOT NULL DEFAULT 'new',
    payment_state TEXT NOT NULL DEFAULT '',
    shipping_minor INTEGER NOT NULL DEFAULT 0,
    shipping_tax_bp INTEGER NOT NULL DEFAULT 0,
    shipping_tax_included INTEGER NOT NULL DEFAULT 0,
    order_discount_minor INTEGER NOT NULL DEFAULT 0,
    tax_added_minor INTEGER NOT NULL DEFAULT 0,
    refund_total_minor INTEGER NOT NULL DEFAULT 0,
    total_minor INTEGER NOT NULL DEFAULT 0,
    customer_country TEXT NOT NULL DEFAULT '',
    currency_mismatch INTEGER NOT NULL DEFAULT 0,
    total_mismatch INTEGER NOT NULL DEFAULT 0,
    fulfilment_rank INTEGER NOT NULL DEFAULT 0,
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL,
    UNIQUE (connection_id, external_order_id)
);

CREATE INDEX idx_channel_orders_placed ON channel_orders (placed_at DESC);

-- A line is bound to a catalogue item or variant when a revision can tell
-- which; item_id and variant_id carry no reference, so a removed item leaves
-- the line as it was. location_id is where the line's stock moves; once set
-- it never changes. qty_applied and restocked_applied are the units already
-- moved out of and back into stock, so no revision moves the same units
-- twice. Lines are never deleted while their order stands.
CREATE TABLE channel_order_lines (
    id TEXT PRIMARY KEY,
    order_id TEXT NOT NULL REFERENCES channel_orders (id) ON DELETE CASCADE,
    line_id TEXT NOT NULL,
    item_id TEXT,
    variant_id TEXT,
    location_id TEXT,
    sku TEXT NOT NULL DEFAULT '',
    name TEXT NOT NULL DEFAULT '',
    qty INTEGER NOT NULL,
    unit_price_minor INTEGER NOT NULL DEFAULT 0,
    tax_bp INTEGER NOT NULL DEFAULT 0,
    tax_included INTEGER NOT NULL DEFAULT 0,
    discount_line_minor INTEGER NOT NULL DEFAULT 0,
    refunded_quantity INTEGER NOT NULL DEFAULT 0,
    restocked_quantity INTEGER NOT NULL DEFAULT 0,
    unmatched INTEGER NOT NULL DEFAULT 0,
    qty_applied INTEGER NOT NULL DEFAULT 0,
    restocked_applied INTEGER NOT NULL DEFAULT 0,
    UNIQUE (order_id, line_id)
);

CREATE INDEX idx_channel_order_lines_order ON channel_order_lines (order_id);
