-- 001_init: the baseline of the current schema lineage.
--
-- Every table and column that no later file's name claims starts here. A
-- database whose ledger has rows but no schema_lineage row does not descend
-- from this baseline and is refused.

CREATE TABLE schema_lineage (
    id INTEGER PRIMARY KEY CHECK (id = 1),
    reset_marker TEXT NOT NULL,
    reset_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP
);

INSERT INTO schema_lineage (id, reset_marker) VALUES (1, '2026-09-migration-baseline-reset');

-- ===========================================================================
-- Catalogue
--
-- The shop's categories, brands, tax codes, items, prices, variants, barcodes
-- and pictures. Columns added later live in the files named for them; the
-- triggers that count changes and mark rows for the cloud live with their
-- counters and outbox (023, 042, 047, 084 and on).
-- ===========================================================================

-- The category tree; one sort_order numbering for the whole tree.
CREATE TABLE categories (
    id TEXT PRIMARY KEY,
    name TEXT NOT NULL,
    parent_id TEXT REFERENCES categories(id),
    sort_order INTEGER NOT NULL DEFAULT 0,
    color TEXT
);

CREATE INDEX idx_categories_parent ON categories(parent_id);

-- Brands arrive with the main till's admin bundle.
CREATE TABLE brands (
    id TEXT PRIMARY KEY,
    name TEXT NOT NULL UNIQUE
);

-- Named tax rates in basis points (2000 is 20 %); a NULL takeaway rate means
-- takeaway sales use the ordinary rate.
CREATE TABLE tax_codes (
    id TEXT PRIMARY KEY,
    name TEXT NOT NULL UNIQUE,
    rate_basis_points INTEGER NOT NULL,
    is_active INTEGER NOT NULL DEFAULT 1,
    takeaway_rate_basis_points INTEGER
);

INSERT INTO tax_codes (id, name, rate_basis_points) VALUES ('tax_std', 'Standard VAT', 2000);
INSERT INTO tax_codes (id, name, rate_basis_points) VALUES ('tax_red', 'Reduced VAT', 500);
INSERT INTO tax_codes (id, name, rate_basis_points) VALUES ('tax_zero', 'Zero-rated', 0);

-- One row per item; items are retired (is_active = 0), not deleted, while
-- anything refers to them. Money in minor units; times are the database's
-- own UTC date-time text.
CREATE TABLE items (
    id TEXT PRIMARY KEY,
    sku TEXT UNIQUE,
    name TEXT NOT NULL,
    description TEXT,
    category_id TEXT REFERENCES categories(id),
    brand_id TEXT REFERENCES brands(id),
    unit TEXT NOT NULL DEFAULT 'each',
    base_price INTEGER NOT NULL,
    cost_price INTEGER,
    tax_code_id TEXT REFERENCES tax_codes(id),
    reorder_level INTEGER NOT NULL DEFAULT 0,
    is_active INTEGER NOT NULL DEFAULT 1,
    is_weighed INTEGER NOT NULL DEFAULT 0,
    created_at TEXT NOT NULL DEFAULT (datetime('now')),
    updated_at TEXT NOT NULL DEFAULT (datetime('now')),
    lead_time_days INTEGER NOT NULL DEFAULT 0,
    is_sample_data INTEGER NOT NULL DEFAULT 0
);

CREATE INDEX idx_items_category ON items(category_id);
CREATE INDEX idx_items_active ON items(is_active);

CREATE TABLE item_variants (
    id TEXT PRIMARY KEY,
    item_id TEXT NOT NULL REFERENCES items(id) ON DELETE CASCADE,
    sku TEXT UNIQUE,
    name TEXT NOT NULL,
    price INTEGER NOT NULL,
    cost_price INTEGER,
    is_active INTEGER NOT NULL DEFAULT 1
);

CREATE INDEX idx_variants_item ON item_variants(item_id);

-- Prices an item or a variant carried from a start time; rows are appended
-- and ended, never otherwise changed. Times are RFC 3339 text with the
-- server's offset and are compared through datetime(), never as text.
CREATE TABLE price_history (
    id TEXT PRIMARY KEY,
    item_id TEXT REFERENCES items(id),
    variant_id TEXT REFERENCES item_variants(id),
    price INTEGER NOT NULL,
    starts_at TEXT NOT NULL DEFAULT (datetime('now')),
    ends_at TEXT,
    CHECK ((item_id IS NULL) <> (variant_id IS NULL))
);

CREATE INDEX idx_price_history_item ON price_history(item_id, variant_id);

-- Codes are stored in their lookup form (a scale label's key, not the label).
CREATE TABLE item_barcodes (
    barcode TEXT PRIMARY KEY,
    item_id TEXT NOT NULL REFERENCES items(id) ON DELETE CASCADE,
    barcode_type TEXT DEFAULT 'EAN13',
    is_primary INTEGER NOT NULL DEFAULT 0
);

CREATE INDEX idx_item_barcodes_item ON item_barcodes(item_id);

CREATE TABLE variant_barcodes (
    barcode TEXT PRIMARY KEY,
    variant_id TEXT NOT NULL REFERENCES item_variants(id) ON DELETE CASCADE,
    barcode_type TEXT DEFAULT 'EAN13',
    is_primary INTEGER NOT NULL DEFAULT 0
);

CREATE INDEX idx_variant_barcodes_variant ON variant_barcodes(variant_id);

CREATE TABLE item_images (
    id TEXT PRIMARY KEY,
    item_id TEXT NOT NULL REFERENCES items(id) ON DELETE CASCADE,
    role TEXT NOT NULL DEFAULT 'thumbnail',
    path TEXT NOT NULL,
    sort_order INTEGER NOT NULL DEFAULT 0
);

CREATE INDEX idx_item_images_item ON item_images(item_id);

-- The catalogue's neighbours: stock rows, quick buttons, modifier groups and
-- kitchen stations, as far as the catalogue's keys and writes reach them.
-- Their stores own them and complete them.

CREATE TABLE stock_locations (
    id TEXT PRIMARY KEY,
    name TEXT NOT NULL UNIQUE,
    is_active INTEGER NOT NULL DEFAULT 1
);

INSERT INTO stock_locations (id, name) VALUES ('loc_main', 'Main Store');

-- One balance per location and item or variant (exactly one of the two).
CREATE TABLE inventory (
    id TEXT PRIMARY KEY,
    item_id TEXT REFERENCES items(id),
    variant_id TEXT REFERENCES item_variants(id),
    location_id TEXT NOT NULL REFERENCES stock_locations(id),
    quantity REAL NOT NULL DEFAULT 0,
    reorder_level REAL DEFAULT 0,
    updated_at TEXT NOT NULL DEFAULT (datetime('now')),
    CHECK ((item_id IS NULL) <> (variant_id IS NULL))
);

CREATE UNIQUE INDEX ux_inventory_item ON inventory(item_id, variant_id, location_id);

CREATE TABLE shortcut_buttons (
    barcode TEXT PRIMARY KEY,
    item_id TEXT NOT NULL REFERENCES items(id) ON DELETE CASCADE,
    label TEXT NOT NULL,
    image_path TEXT,
    sort_order INTEGER NOT NULL DEFAULT 0,
    updated_at TEXT NOT NULL DEFAULT ''
);

CREATE TABLE item_modifier_groups (
    id TEXT PRIMARY KEY,
    name TEXT NOT NULL,
    is_active INTEGER NOT NULL DEFAULT 1,
    updated_at TEXT NOT NULL DEFAULT ''
);

CREATE TABLE kitchen_stations (
    id TEXT PRIMARY KEY,
    name TEXT NOT NULL
);

-- The kitchen stations a category's items are routed to.
CREATE TABLE category_station_routes (
    category_id TEXT NOT NULL REFERENCES categories(id) ON DELETE CASCADE,
    station_id TEXT NOT NULL REFERENCES kitchen_stations(id) ON DELETE CASCADE,
    PRIMARY KEY (category_id, station_id)
);

CREATE INDEX idx_category_station_routes_station ON category_station_routes(station_id);

-- Key/value settings: one text value per dotted key. Defaults live with the
-- callers, never here; the two seeds are what a brand-new till starts with.
CREATE TABLE settings (
    key TEXT PRIMARY KEY,
    value TEXT NOT NULL,
    updated_at TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP
);

INSERT INTO settings (key, value) VALUES ('store.name', 'My Store');
INSERT INTO settings (key, value) VALUES ('store.currency', 'GBP');

-- ---------------------------------------------------------------------------
-- Identity and access: staff accounts, their sign-in sessions, roles,
-- permission actions and the grants that join them.
-- ---------------------------------------------------------------------------

-- Staff accounts. A user is never deleted, only switched off: sales, shifts
-- and the audit log keep pointing at the row. No PIN (NULL or '') means the
-- account cannot sign in. role names a row of roles but has no foreign key, so
-- that a cloud role can be removed while the directive handler decides what
-- happens to the users who still hold it.
CREATE TABLE users (
    id TEXT PRIMARY KEY,
    username TEXT NOT NULL UNIQUE,
    display_name TEXT NOT NULL,
    role TEXT NOT NULL DEFAULT 'cashier',
    pin_hash TEXT,
    is_active INTEGER NOT NULL DEFAULT 1
);

-- The till's own actor for work nobody signed in for, and the self-order
-- kiosk. Neither has a PIN, so neither can sign in or count as an admin.
INSERT INTO users (id, username, display_name, role, pin_hash, is_active) VALUES
    ('system', 'system', 'System', 'admin', NULL, 1),
    ('kiosk', 'kiosk', 'Self-order kiosk', 'cashier', NULL, 1);

-- Sign-in sessions of this till only. The token never reaches the database:
-- token_hash is its SHA-256. created_at and revoked_at are SQLite's own
-- "YYYY-MM-DD HH:MM:SS" (UTC); expires_at and last_seen_at are RFC 3339 UTC
-- with whole seconds, so expiries compare correctly as text.
CREATE TABLE sessions (
    id TEXT PRIMARY KEY,
    token_hash TEXT NOT NULL UNIQUE,
    user_id TEXT NOT NULL REFERENCES users (id),
    created_at TEXT NOT NULL DEFAULT (datetime('now')),
    expires_at TEXT NOT NULL,
    revoked_at TEXT,
    last_seen_at TEXT
);

CREATE INDEX idx_sessions_user ON sessions (user_id);

CREATE TABLE roles (
    role TEXT PRIMARY KEY
);

INSERT INTO roles (role) VALUES ('cashier'), ('manager'), ('admin'), ('super_admin');

CREATE TABLE permission_actions (
    action TEXT PRIMARY KEY
);

INSERT INTO permission_actions (action) VALUES
    ('refund'), ('eod_report'), ('cash_adjustment'), ('price_override'), ('void'),
    ('user_management'), ('settings'), ('reports'), ('audit'), ('plugin_management'),
    ('data_management'), ('sync_management'), ('import_export'), ('issue_reporting'),
    ('fiscal_tse_override'), ('permission_management'), ('tax_code_management'),
    ('stock_location_management'), ('worker_allocation');

-- A missing (role, action) row means not granted; cashiers start with none.
CREATE TABLE role_permissions (
    role TEXT NOT NULL REFERENCES roles (role),
    action TEXT NOT NULL REFERENCES permission_actions (action),
    granted INTEGER NOT NULL DEFAULT 0,
    PRIMARY KEY (role, action)
);

-- Managers hold every action but the fiscal override and permission
-- management, admins all but permission management, super admins all.
INSERT INTO role_permissions (role, action, granted)
SELECT r.role, a.action, 1
FROM roles r CROSS JOIN permission_actions a
WHERE r.role = 'super_admin'
   OR (r.role = 'admin' AND a.action <> 'permission_management')
   OR (r.role = 'manager' AND a.action NOT IN ('permission_management', 'fiscal_tse_override'));
