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

-- Items bought together, rebuilt whole from recent sales; each pair is kept
-- in both directions and goes with either item.
CREATE TABLE related_items (
    item_id TEXT NOT NULL REFERENCES items(id) ON DELETE CASCADE,
    related_item_id TEXT NOT NULL REFERENCES items(id) ON DELETE CASCADE,
    support INTEGER NOT NULL,
    score REAL NOT NULL,
    updated_at TEXT NOT NULL DEFAULT (datetime('now')),
    PRIMARY KEY (item_id, related_item_id)
);

CREATE INDEX idx_related_items_related ON related_items(related_item_id);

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

-- The countries a shop can be set up for, one row each: the defaults a shop of
-- that country starts with and its statutory archive minimum. Built-in rows
-- are restored rather than deleted; their updated_at is the epoch so any edit
-- an operator makes reads as newer. PT and the customer-documents column come
-- in their own files (051, 062).
CREATE TABLE country_settings (
    code TEXT PRIMARY KEY,
    name_key TEXT NOT NULL,
    currency TEXT NOT NULL DEFAULT '',
    currency_symbol TEXT NOT NULL DEFAULT '',
    tax_rate_bp INTEGER NOT NULL DEFAULT 0 CHECK (tax_rate_bp >= 0),
    tax_inclusive INTEGER NOT NULL DEFAULT 1 CHECK (tax_inclusive IN (0, 1)),
    archive_min_days INTEGER NOT NULL CHECK (archive_min_days >= 0),
    is_builtin INTEGER NOT NULL DEFAULT 0 CHECK (is_builtin IN (0, 1)),
    updated_at TEXT NOT NULL,
    default_locale TEXT NOT NULL DEFAULT ''
);

INSERT INTO country_settings (code, name_key, currency, currency_symbol, tax_rate_bp, tax_inclusive,
                              archive_min_days, is_builtin, updated_at, default_locale) VALUES
    ('GB', 'setup.country.gb', 'GBP', '£', 2000, 1, 3650, 1, '1970-01-01T00:00:00Z', 'en-GB'),
    ('IR', 'setup.country.ir', 'IRT', '', 1000, 1, 3650, 1, '1970-01-01T00:00:00Z', 'fa-IR'),
    ('US', 'setup.country.us', 'USD', '$', 0, 0, 3650, 1, '1970-01-01T00:00:00Z', 'en-US'),
    ('DE', 'setup.country.de', 'EUR', '€', 1900, 1, 3650, 1, '1970-01-01T00:00:00Z', 'de-DE'),
    ('FR', 'setup.country.fr', 'EUR', '€', 2000, 1, 3650, 1, '1970-01-01T00:00:00Z', 'fr-FR'),
    ('ES', 'setup.country.es', 'EUR', '€', 2100, 1, 3650, 1, '1970-01-01T00:00:00Z', 'es-ES'),
    ('IT', 'setup.country.it', 'EUR', '€', 2200, 1, 3650, 1, '1970-01-01T00:00:00Z', 'it-IT'),
    ('NL', 'setup.country.nl', 'EUR', '€', 2100, 1, 3650, 1, '1970-01-01T00:00:00Z', 'nl-NL'),
    ('TR', 'setup.country.tr', 'TRY', '₺', 2000, 1, 3650, 1, '1970-01-01T00:00:00Z', 'tr-TR'),
    ('AE', 'setup.country.ae', 'AED', '', 500, 1, 3650, 1, '1970-01-01T00:00:00Z', 'ar-AE'),
    ('SA', 'setup.country.sa', 'SAR', '', 1500, 1, 3650, 1, '1970-01-01T00:00:00Z', 'ar-SA'),
    ('IN', 'setup.country.in', 'INR', '₹', 1800, 1, 3650, 1, '1970-01-01T00:00:00Z', 'en-IN'),
    ('PK', 'setup.country.pk', 'PKR', '', 1800, 1, 3650, 1, '1970-01-01T00:00:00Z', 'ur-PK'),
    ('OTHER', 'setup.country.other', '', '', 0, 1, 3650, 1, '1970-01-01T00:00:00Z', '');

-- The shop's own wording for texts of the user interface, laid over the
-- built-in catalogue per locale and key. Locale and key are kept exactly as
-- written ("en" and "EN" are two overrides).
CREATE TABLE translation_overrides (
    locale TEXT NOT NULL,
    key TEXT NOT NULL,
    value TEXT NOT NULL,
    updated_at TEXT NOT NULL,
    updated_by TEXT NOT NULL DEFAULT '',
    PRIMARY KEY (locale, key)
);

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

-- ---------------------------------------------------------------------------
-- The till's books: stock locations, registers, payment methods, sales with
-- their child rows, shifts and the audit log.
--
-- Instants are RFC 3339 text in UTC with whole seconds; the local calendar
-- dates that day reports select on are written beside them in the same
-- statement. Money is INTEGER minor units, rates INTEGER basis points.
-- ---------------------------------------------------------------------------

-- The least of tables whose stores live elsewhere, only the columns the books
-- point at or read; each owner gives its table the rest. (Items, variants and
-- stock rows are the catalogue's, above.)

-- The shop's tables for table service. Never deleted, only disabled: sales
-- and held sales keep pointing at them.
CREATE TABLE tables (
    id TEXT PRIMARY KEY,
    label TEXT NOT NULL,
    area_zone TEXT NOT NULL DEFAULT '',
    seat_count INTEGER NOT NULL DEFAULT 0,
    shape TEXT NOT NULL DEFAULT 'rect' CHECK (shape IN ('rect', 'round')),
    pos_x INTEGER NOT NULL DEFAULT 0,
    pos_y INTEGER NOT NULL DEFAULT 0,
    enabled INTEGER NOT NULL DEFAULT 1,
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL
);

-- Parked baskets. payload is the basket as compact JSON; its header may name
-- the customer ("customer_id", "customer_name").
CREATE TABLE held_sales (
    id TEXT PRIMARY KEY,
    label TEXT NOT NULL DEFAULT '',
    total_minor INTEGER NOT NULL DEFAULT 0,
    line_count INTEGER NOT NULL DEFAULT 0,
    payload TEXT NOT NULL,
    created_at TEXT NOT NULL DEFAULT (datetime('now')),
    table_id TEXT REFERENCES tables (id)
);

CREATE INDEX idx_held_sales_table ON held_sales (table_id);

-- One row per clearing of the transaction history. The archive twins below
-- hold the rows it moved aside, tagged with it, until it is restored or
-- purged. A twin has the live table's columns, types and single-table checks
-- but no key and no foreign key to a live row: the same ids come back in a
-- later batch after trading and resetting again, and a removed item or
-- customer must stay removable.
CREATE TABLE reset_batches (
    id TEXT PRIMARY KEY,
    created_at TEXT NOT NULL,
    actor_id TEXT,
    sales_count INTEGER NOT NULL DEFAULT 0
);

CREATE TABLE held_sales_archive (
    id TEXT NOT NULL,
    label TEXT NOT NULL DEFAULT '',
    total_minor INTEGER NOT NULL DEFAULT 0,
    line_count INTEGER NOT NULL DEFAULT 0,
    payload TEXT NOT NULL,
    created_at TEXT NOT NULL,
    table_id TEXT REFERENCES tables (id),
    reset_batch_id TEXT NOT NULL REFERENCES reset_batches (id)
);

CREATE INDEX idx_held_sales_archive_batch ON held_sales_archive (reset_batch_id);

-- Vouchers and their ledger, as far as a sale's detail and a scan read them.
CREATE TABLE vouchers (
    id TEXT PRIMARY KEY,
    holder_label TEXT,
    status TEXT NOT NULL DEFAULT 'active'
);

CREATE TABLE voucher_transactions (
    id TEXT PRIMARY KEY,
    voucher_id TEXT NOT NULL REFERENCES vouchers (id),
    sale_id TEXT,
    type TEXT NOT NULL,
    amount INTEGER NOT NULL
);

CREATE INDEX idx_voucher_tx_voucher ON voucher_transactions (voucher_id);

-- The marketplace releases this till has met, one row per id and version. A
-- plug-in row points at its release, so a release in use cannot be deleted.
CREATE TABLE plugin_catalog (
    id TEXT NOT NULL,
    version TEXT NOT NULL,
    name TEXT NOT NULL,
    description TEXT,
    author TEXT,
    website TEXT,
    repository_url TEXT,
    runtime TEXT NOT NULL,
    entrypoint TEXT NOT NULL,
    package_url TEXT NOT NULL,
    sha256 TEXT NOT NULL,
    signature TEXT,
    size_bytes INTEGER,
    min_pos_version TEXT NOT NULL,
    max_pos_version TEXT,
    api_version TEXT NOT NULL,
    tags_json TEXT,
    capabilities_json TEXT,
    published_at TEXT NOT NULL,
    is_deprecated INTEGER NOT NULL DEFAULT 0,
    PRIMARY KEY (id, version)
);

-- One row per installed plug-in, keyed by its manifest id.
CREATE TABLE plugins (
    id TEXT PRIMARY KEY,
    name TEXT NOT NULL,
    version TEXT NOT NULL,
    install_state TEXT NOT NULL DEFAULT 'installed',
    description TEXT,
    author TEXT,
    website TEXT,
    entrypoint TEXT NOT NULL,
    runtime TEXT NOT NULL DEFAULT 'go',
    installed_from_url TEXT,
    installed_sha256 TEXT,
    is_active INTEGER NOT NULL DEFAULT 1,
    trust_level TEXT NOT NULL DEFAULT 'untrusted',
    installed_at TEXT NOT NULL DEFAULT (datetime('now')),
    updated_at TEXT NOT NULL DEFAULT (datetime('now')),
    UNIQUE (id, version),
    FOREIGN KEY (id, version) REFERENCES plugin_catalog (id, version)
);

CREATE INDEX idx_plugins_active ON plugins (is_active);

CREATE TABLE plugin_entries (
    id TEXT PRIMARY KEY,
    plugin_id TEXT NOT NULL REFERENCES plugins (id) ON DELETE CASCADE,
    type TEXT NOT NULL CHECK (type IN (
        'page', 'button', 'popup', 'payment', 'device', 'integration', 'report', 'pricing',
        'tax', 'import', 'export', 'hardware', 'background_job', 'scheduler',
        'receipt_template', 'customer_facing', 'auth', 'notification', 'delivery', 'theme')),
    key TEXT NOT NULL,
    label TEXT NOT NULL,
    icon_path TEXT,
    sort_order INTEGER NOT NULL DEFAULT 0,
    is_active INTEGER NOT NULL DEFAULT 1,
    parent_page_key TEXT,
    menu_group TEXT,
    route TEXT,
    target_action TEXT,
    trigger_event TEXT,
    config_json TEXT,
    created_at TEXT NOT NULL DEFAULT (datetime('now')),
    updated_at TEXT NOT NULL DEFAULT (datetime('now')),
    UNIQUE (plugin_id, key)
);

CREATE INDEX idx_plugin_entries_plugin ON plugin_entries (plugin_id);
CREATE INDEX idx_plugin_entries_type ON plugin_entries (type);
CREATE INDEX idx_plugin_entries_parent_page ON plugin_entries (parent_page_key);

-- Rows of one key with no scope_id never collide under the table's UNIQUE, so
-- the partial index keeps global values to one per key.
CREATE TABLE plugin_settings (
    id TEXT PRIMARY KEY,
    plugin_id TEXT NOT NULL REFERENCES plugins (id) ON DELETE CASCADE,
    key TEXT NOT NULL,
    value_json TEXT NOT NULL,
    scope TEXT NOT NULL DEFAULT 'global',
    scope_id TEXT,
    updated_at TEXT NOT NULL DEFAULT (datetime('now')),
    UNIQUE (plugin_id, key, scope, scope_id)
);

CREATE UNIQUE INDEX ux_plugin_settings_global ON plugin_settings (plugin_id, key) WHERE scope = 'global';
CREATE INDEX idx_plugin_settings_plugin ON plugin_settings (plugin_id);

CREATE TABLE plugin_hooks (
    id TEXT PRIMARY KEY,
    plugin_id TEXT NOT NULL REFERENCES plugins (id) ON DELETE CASCADE,
    event TEXT NOT NULL,
    action TEXT NOT NULL,
    priority INTEGER NOT NULL DEFAULT 100,
    is_active INTEGER NOT NULL DEFAULT 1,
    config_json TEXT,
    UNIQUE (plugin_id, event, action)
);

CREATE INDEX idx_plugin_hooks_event ON plugin_hooks (event);

-- Declaring a permission never grants it.
CREATE TABLE plugin_permissions (
    id TEXT PRIMARY KEY,
    plugin_id TEXT NOT NULL REFERENCES plugins (id) ON DELETE CASCADE,
    permission TEXT NOT NULL,
    granted INTEGER NOT NULL DEFAULT 0,
    UNIQUE (plugin_id, permission)
);

-- Install progress per marketplace listing; outlives nothing it points to.
CREATE TABLE plugin_install_status (
    listing_id TEXT PRIMARY KEY,
    plugin_id TEXT,
    plugin_name TEXT,
    target_version TEXT,
    current_version TEXT,
    state TEXT NOT NULL,
    message_key TEXT,
    retryable INTEGER NOT NULL DEFAULT 0,
    updated_at TEXT NOT NULL
);

-- No foreign key: records a plug-in keeps for the shop (fiscal register
-- records) must outlive its uninstallation.
CREATE TABLE plugin_storage (
    plugin_id TEXT NOT NULL,
    key TEXT NOT NULL,
    value BLOB NOT NULL,
    updated_at TEXT NOT NULL DEFAULT (datetime('now')),
    PRIMARY KEY (plugin_id, key)
);


-- Places that hold stock. "loc_main" is the main location stock falls back to;
-- its name may change, its id never does.
CREATE TABLE stock_locations (
    id TEXT PRIMARY KEY,
    name TEXT NOT NULL UNIQUE,
    is_active INTEGER NOT NULL DEFAULT 1,
    address_street TEXT,
    address_postcode TEXT,
    address_city TEXT
);

INSERT INTO stock_locations (id, name) VALUES
    ('loc_main', 'Main Store'),
    ('loc_back', 'Back Store'),
    ('loc_wh', 'Warehouse');

-- The shop's customers. A row with an empty name is the shell an erasure
-- on the main till leaves on the tills that follow it: every reader treats
-- it as absent.
CREATE TABLE customers (
    id TEXT PRIMARY KEY,
    name TEXT NOT NULL,
    phone TEXT,
    email TEXT,
    address TEXT,
    loyalty_no TEXT UNIQUE,
    created_at TEXT NOT NULL DEFAULT (datetime('now')),
    is_sample_data INTEGER NOT NULL DEFAULT 0
);

CREATE INDEX idx_customers_phone ON customers (phone);

-- Codes that give a basket a discount: an amount in minor units or a rate in
-- basis points, optionally within a window and for one customer only. A
-- promotion is never widened to everybody while it stays active: erasing its
-- customer switches it off.
CREATE TABLE promotions (
    code TEXT PRIMARY KEY,
    type TEXT NOT NULL DEFAULT 'amount' CHECK (type IN ('amount', 'percent')),
    value INTEGER NOT NULL,
    description TEXT,
    starts_at TEXT,
    ends_at TEXT,
    customer_id TEXT REFERENCES customers (id),
    is_active INTEGER NOT NULL DEFAULT 1,
    is_sample_data INTEGER NOT NULL DEFAULT 0
);

-- Till drawers. None is seeded: the first sale's look-up makes "reg-default".
CREATE TABLE registers (
    id TEXT PRIMARY KEY,
    name TEXT NOT NULL UNIQUE,
    location_id TEXT REFERENCES stock_locations (id),
    is_active INTEGER NOT NULL DEFAULT 1
);

-- Tenders. Every payment row names one, so a method is retired (is_active 0),
-- never deleted while a payment refers to it. Only type 'cash' counts as
-- drawer cash.
CREATE TABLE payment_methods (
    id TEXT PRIMARY KEY,
    name TEXT NOT NULL UNIQUE,
    type TEXT NOT NULL,
    is_active INTEGER NOT NULL DEFAULT 1,
    sort_order INTEGER NOT NULL DEFAULT 0,
    plugin_id TEXT
);

INSERT INTO payment_methods (id, name, type, is_active, sort_order) VALUES
    ('cash', 'Cash', 'cash', 1, 1),
    ('card', 'Card', 'card', 1, 2),
    ('gift', 'Gift Card', 'voucher', 1, 3);

-- One row per recorded sale or return, written once inside the sale's
-- transaction; afterwards only status, provenance, order tracking, print
-- stamps and the retry queue change.
CREATE TABLE sales (
    id TEXT PRIMARY KEY,
    receipt_no TEXT NOT NULL UNIQUE,
    status TEXT NOT NULL DEFAULT 'completed',
    sale_type TEXT NOT NULL DEFAULT 'sale',
    tender_type TEXT NOT NULL DEFAULT 'unknown',
    offline INTEGER NOT NULL DEFAULT 0,
    sync_status TEXT NOT NULL DEFAULT 'queued',
    sync_attempts INTEGER NOT NULL DEFAULT 0,
    sync_next_attempt_at TEXT,
    sync_last_error TEXT,
    register_id TEXT REFERENCES registers (id),
    cashier_id TEXT REFERENCES users (id),
    customer_id TEXT REFERENCES customers (id),
    currency TEXT NOT NULL DEFAULT 'GBP',
    subtotal INTEGER NOT NULL,
    discount_total INTEGER NOT NULL DEFAULT 0,
    tax_total INTEGER NOT NULL DEFAULT 0,
    total INTEGER NOT NULL,
    rounding INTEGER NOT NULL DEFAULT 0,
    note TEXT,
    created_at TEXT NOT NULL DEFAULT (datetime('now')),
    completed_at TEXT,
    voided_at TEXT,
    till_id TEXT NOT NULL DEFAULT '',
    service_charge_amount INTEGER NOT NULL DEFAULT 0,
    order_type TEXT NOT NULL DEFAULT '',
    order_status TEXT NOT NULL DEFAULT '',
    order_status_updated_at TEXT,
    kitchen_print_failed_at TEXT,
    receipt_print_failed_at TEXT,
    table_id TEXT REFERENCES tables (id),
    tracking_token TEXT,
    service_charge_tax_basis_bp INTEGER NOT NULL DEFAULT 0,
    voucher_issue_total INTEGER NOT NULL DEFAULT 0
);

CREATE INDEX idx_sales_created ON sales (created_at);
CREATE INDEX idx_sales_status ON sales (status);
CREATE INDEX idx_sales_sync_queue ON sales (sync_status, sync_next_attempt_at);
CREATE INDEX idx_sales_table ON sales (table_id);
CREATE UNIQUE INDEX idx_sales_tracking_token ON sales (tracking_token) WHERE tracking_token IS NOT NULL;
-- Report queries must filter on exactly this expression for the index to serve.
CREATE INDEX idx_sales_status_created_dt ON sales (status, datetime(created_at));
CREATE INDEX idx_sales_customer_id ON sales (customer_id);

-- Receipt numbers survive a history reset here too, so the series never
-- reuses one. Only table_id keeps its reference, like the live column.
CREATE TABLE sales_archive (
    id TEXT NOT NULL,
    receipt_no TEXT NOT NULL,
    status TEXT NOT NULL DEFAULT 'completed',
    sale_type TEXT NOT NULL DEFAULT 'sale',
    tender_type TEXT NOT NULL DEFAULT 'unknown',
    offline INTEGER NOT NULL DEFAULT 0,
    sync_status TEXT NOT NULL DEFAULT 'queued',
    sync_attempts INTEGER NOT NULL DEFAULT 0,
    sync_next_attempt_at TEXT,
    sync_last_error TEXT,
    register_id TEXT,
    cashier_id TEXT,
    customer_id TEXT,
    currency TEXT NOT NULL DEFAULT 'GBP',
    subtotal INTEGER NOT NULL DEFAULT 0,
    discount_total INTEGER NOT NULL DEFAULT 0,
    tax_total INTEGER NOT NULL DEFAULT 0,
    total INTEGER NOT NULL DEFAULT 0,
    rounding INTEGER NOT NULL DEFAULT 0,
    note TEXT,
    created_at TEXT NOT NULL DEFAULT '',
    completed_at TEXT,
    voided_at TEXT,
    till_id TEXT NOT NULL DEFAULT '',
    service_charge_amount INTEGER NOT NULL DEFAULT 0,
    order_type TEXT NOT NULL DEFAULT '',
    order_status TEXT NOT NULL DEFAULT '',
    order_status_updated_at TEXT,
    kitchen_print_failed_at TEXT,
    receipt_print_failed_at TEXT,
    table_id TEXT REFERENCES tables (id),
    tracking_token TEXT,
    service_charge_tax_basis_bp INTEGER NOT NULL DEFAULT 0,
    voucher_issue_total INTEGER NOT NULL DEFAULT 0,
    reset_batch_id TEXT NOT NULL REFERENCES reset_batches (id)
);

CREATE INDEX idx_sales_archive_batch ON sales_archive (reset_batch_id);

-- A line names exactly one of an item and a variant.
CREATE TABLE sale_lines (
    id TEXT PRIMARY KEY,
    sale_id TEXT NOT NULL REFERENCES sales (id) ON DELETE CASCADE,
    line_no INTEGER NOT NULL,
    item_id TEXT REFERENCES items (id),
    variant_id TEXT REFERENCES item_variants (id),
    name_snapshot TEXT NOT NULL,
    sku_snapshot TEXT,
    barcode_snapshot TEXT,
    quantity REAL NOT NULL,
    unit_price INTEGER NOT NULL,
    line_discount INTEGER NOT NULL DEFAULT 0,
    tax_rate_bp INTEGER NOT NULL,
    tax_amount INTEGER NOT NULL,
    total_before_tax INTEGER NOT NULL,
    total_after_tax INTEGER NOT NULL,
    order_type TEXT NOT NULL DEFAULT '',
    CHECK ((item_id IS NOT NULL AND variant_id IS NULL) OR (item_id IS NULL AND variant_id IS NOT NULL))
);

CREATE UNIQUE INDEX ux_sale_lines_sale_line ON sale_lines (sale_id, line_no);

-- Modifier groups and options are snapshots: no foreign key, so a sale
-- outlives the menu it was rung up from.
CREATE TABLE sale_line_modifiers (
    id TEXT PRIMARY KEY,
    sale_line_id TEXT NOT NULL REFERENCES sale_lines (id) ON DELETE CASCADE,
    group_id TEXT,
    option_id TEXT,
    group_name_snapshot TEXT NOT NULL,
    option_name_snapshot TEXT NOT NULL,
    price_delta_minor INTEGER NOT NULL
);

CREATE INDEX idx_sale_line_modifiers_line ON sale_line_modifiers (sale_line_id);

-- line_id NULL is a discount of the whole sale.
CREATE TABLE sale_discounts (
    id TEXT PRIMARY KEY,
    sale_id TEXT NOT NULL REFERENCES sales (id) ON DELETE CASCADE,
    line_id TEXT REFERENCES sale_lines (id) ON DELETE CASCADE,
    type TEXT NOT NULL,
    value INTEGER NOT NULL,
    amount INTEGER NOT NULL,
    reason TEXT
);

CREATE INDEX idx_sale_discounts_sale ON sale_discounts (sale_id);

-- Charges keep their sale: no cascade, so a sale with charges is never
-- deleted by accident.
CREATE TABLE sale_charges (
    sale_id TEXT NOT NULL REFERENCES sales (id),
    seq INTEGER NOT NULL,
    key TEXT NOT NULL,
    label TEXT NOT NULL DEFAULT '',
    amount_minor INTEGER NOT NULL,
    tax_basis_bp INTEGER NOT NULL DEFAULT 0,
    base TEXT NOT NULL DEFAULT 'net_lines',
    PRIMARY KEY (sale_id, seq)
);

-- A return's link to the sale it refunds; the refunded sale cannot be deleted
-- while a return names it.
CREATE TABLE sale_links (
    id TEXT PRIMARY KEY,
    sale_id TEXT NOT NULL REFERENCES sales (id) ON DELETE CASCADE,
    original_sale_id TEXT NOT NULL REFERENCES sales (id),
    reason TEXT
);

CREATE INDEX idx_sale_links_sale ON sale_links (sale_id);
CREATE INDEX idx_sale_links_original_sale ON sale_links (original_sale_id);

-- One row per payment leg; amounts are positive for returns too.
CREATE TABLE payments (
    id TEXT PRIMARY KEY,
    sale_id TEXT NOT NULL REFERENCES sales (id) ON DELETE CASCADE,
    method_id TEXT NOT NULL REFERENCES payment_methods (id),
    amount INTEGER NOT NULL,
    currency TEXT NOT NULL DEFAULT 'GBP',
    reference TEXT,
    change_given INTEGER NOT NULL DEFAULT 0,
    paid_at TEXT NOT NULL DEFAULT (datetime('now')),
    tip_amount INTEGER NOT NULL DEFAULT 0,
    masked_pan TEXT,
    auth_code TEXT,
    terminal_id TEXT,
    trace_id TEXT,
    tip_recipient TEXT NOT NULL DEFAULT 'employee',
    voucher_id TEXT
);

CREATE INDEX idx_payments_sale ON payments (sale_id);

-- Numbered invoices and credit notes. display_no is the series, "INV-" and
-- the number; a sale has at most one document of each kind.
CREATE TABLE invoices (
    id TEXT PRIMARY KEY,
    series TEXT NOT NULL,
    invoice_no INTEGER NOT NULL,
    display_no TEXT NOT NULL UNIQUE,
    kind TEXT NOT NULL DEFAULT 'invoice' CHECK (kind IN ('invoice', 'credit_note')),
    sale_id TEXT NOT NULL REFERENCES sales (id),
    original_invoice_id TEXT REFERENCES invoices (id),
    customer_name TEXT NOT NULL,
    customer_address TEXT NOT NULL DEFAULT '',
    customer_vat_no TEXT NOT NULL DEFAULT '',
    seller_json TEXT NOT NULL,
    net_total INTEGER NOT NULL,
    tax_total INTEGER NOT NULL,
    gross_total INTEGER NOT NULL,
    vat_breakdown_json TEXT NOT NULL,
    issued_at TEXT NOT NULL,
    issued_by TEXT NOT NULL
);

CREATE UNIQUE INDEX ux_invoices_series_no ON invoices (series, invoice_no);
CREATE UNIQUE INDEX ux_invoices_sale_kind ON invoices (sale_id, kind);
CREATE INDEX idx_invoices_issued ON invoices (issued_at);

-- The archive twins of a sale's rows (see reset_batches).
CREATE TABLE sale_lines_archive (
    id TEXT NOT NULL,
    sale_id TEXT NOT NULL,
    line_no INTEGER NOT NULL,
    item_id TEXT,
    variant_id TEXT,
    name_snapshot TEXT NOT NULL,
    sku_snapshot TEXT,
    barcode_snapshot TEXT,
    quantity REAL NOT NULL,
    unit_price INTEGER NOT NULL,
    line_discount INTEGER NOT NULL DEFAULT 0,
    tax_rate_bp INTEGER NOT NULL,
    tax_amount INTEGER NOT NULL,
    total_before_tax INTEGER NOT NULL,
    total_after_tax INTEGER NOT NULL,
    order_type TEXT NOT NULL DEFAULT '',
    reset_batch_id TEXT NOT NULL REFERENCES reset_batches (id),
    CHECK ((item_id IS NOT NULL AND variant_id IS NULL) OR (item_id IS NULL AND variant_id IS NOT NULL))
);

CREATE INDEX idx_sale_lines_archive_batch ON sale_lines_archive (reset_batch_id);
CREATE INDEX idx_sale_lines_archive_item ON sale_lines_archive (item_id);
CREATE INDEX idx_sale_lines_archive_variant ON sale_lines_archive (variant_id);

CREATE TABLE sale_line_modifiers_archive (
    id TEXT NOT NULL,
    sale_line_id TEXT NOT NULL,
    group_id TEXT,
    option_id TEXT,
    group_name_snapshot TEXT NOT NULL,
    option_name_snapshot TEXT NOT NULL,
    price_delta_minor INTEGER NOT NULL,
    reset_batch_id TEXT NOT NULL REFERENCES reset_batches (id)
);

CREATE INDEX idx_sale_line_modifiers_archive_batch ON sale_line_modifiers_archive (reset_batch_id);

CREATE TABLE sale_discounts_archive (
    id TEXT NOT NULL,
    sale_id TEXT NOT NULL,
    line_id TEXT,
    type TEXT NOT NULL,
    value INTEGER NOT NULL,
    amount INTEGER NOT NULL,
    reason TEXT,
    reset_batch_id TEXT NOT NULL REFERENCES reset_batches (id)
);

CREATE INDEX idx_sale_discounts_archive_batch ON sale_discounts_archive (reset_batch_id);

CREATE TABLE sale_charges_archive (
    sale_id TEXT NOT NULL,
    seq INTEGER NOT NULL,
    key TEXT NOT NULL,
    label TEXT NOT NULL DEFAULT '',
    amount_minor INTEGER NOT NULL,
    tax_basis_bp INTEGER NOT NULL DEFAULT 0,
    base TEXT NOT NULL DEFAULT 'net_lines',
    reset_batch_id TEXT NOT NULL REFERENCES reset_batches (id)
);

CREATE INDEX idx_sale_charges_archive_batch ON sale_charges_archive (reset_batch_id);

CREATE TABLE sale_links_archive (
    id TEXT NOT NULL,
    sale_id TEXT NOT NULL,
    original_sale_id TEXT NOT NULL,
    reason TEXT,
    reset_batch_id TEXT NOT NULL REFERENCES reset_batches (id)
);

CREATE INDEX idx_sale_links_archive_batch ON sale_links_archive (reset_batch_id);

CREATE TABLE payments_archive (
    id TEXT NOT NULL,
    sale_id TEXT NOT NULL,
    method_id TEXT NOT NULL,
    amount INTEGER NOT NULL,
    currency TEXT NOT NULL DEFAULT 'GBP',
    reference TEXT,
    change_given INTEGER NOT NULL DEFAULT 0,
    paid_at TEXT NOT NULL,
    tip_amount INTEGER NOT NULL DEFAULT 0,
    masked_pan TEXT,
    auth_code TEXT,
    terminal_id TEXT,
    trace_id TEXT,
    tip_recipient TEXT NOT NULL DEFAULT 'employee',
    voucher_id TEXT,
    reset_batch_id TEXT NOT NULL REFERENCES reset_batches (id)
);

CREATE INDEX idx_payments_archive_batch ON payments_archive (reset_batch_id);

CREATE TABLE invoices_archive (
    id TEXT NOT NULL,
    series TEXT NOT NULL,
    invoice_no INTEGER NOT NULL,
    display_no TEXT NOT NULL,
    kind TEXT NOT NULL DEFAULT 'invoice' CHECK (kind IN ('invoice', 'credit_note')),
    sale_id TEXT NOT NULL,
    original_invoice_id TEXT,
    customer_name TEXT NOT NULL,
    customer_address TEXT NOT NULL DEFAULT '',
    customer_vat_no TEXT NOT NULL DEFAULT '',
    seller_json TEXT NOT NULL,
    net_total INTEGER NOT NULL,
    tax_total INTEGER NOT NULL,
    gross_total INTEGER NOT NULL,
    vat_breakdown_json TEXT NOT NULL,
    issued_at TEXT NOT NULL,
    issued_by TEXT NOT NULL,
    reset_batch_id TEXT NOT NULL REFERENCES reset_batches (id)
);

CREATE INDEX idx_invoices_archive_batch ON invoices_archive (reset_batch_id);

-- One cashier's period on one register. At most one open shift per register:
-- the opener tests it inside its write transaction, and the partial index
-- refuses a second open row should any writer skip the test.
CREATE TABLE shifts (
    id TEXT PRIMARY KEY,
    register_id TEXT NOT NULL REFERENCES registers (id),
    cashier_id TEXT NOT NULL REFERENCES users (id),
    opened_at TEXT NOT NULL DEFAULT (datetime('now')),
    closed_at TEXT,
    opening_cash INTEGER NOT NULL DEFAULT 0,
    closing_cash INTEGER,
    expected_cash INTEGER,
    note TEXT,
    new_float INTEGER,
    count_protocol TEXT
);

CREATE INDEX idx_shifts_register_open ON shifts (register_id, opened_at);
CREATE UNIQUE INDEX ux_shifts_one_open_per_register ON shifts (register_id) WHERE closed_at IS NULL;

CREATE TABLE shifts_archive (
    id TEXT NOT NULL,
    register_id TEXT NOT NULL,
    cashier_id TEXT NOT NULL,
    opened_at TEXT NOT NULL,
    closed_at TEXT,
    opening_cash INTEGER NOT NULL DEFAULT 0,
    closing_cash INTEGER,
    expected_cash INTEGER,
    note TEXT,
    new_float INTEGER,
    count_protocol TEXT,
    reset_batch_id TEXT NOT NULL REFERENCES reset_batches (id)
);

CREATE INDEX idx_shifts_archive_batch ON shifts_archive (reset_batch_id);

-- Who did what, append-only. actor_id is the person under whose authority the
-- action ran (the approving manager for a step-up elevation, with the blocked
-- signed-in user in blocked_actor_id). created_at is RFC 3339 UTC text, so the
-- audit queries compare it as text.
CREATE TABLE audit_log (
    id TEXT PRIMARY KEY,
    actor_id TEXT REFERENCES users (id),
    entity_type TEXT NOT NULL,
    entity_id TEXT NOT NULL,
    action TEXT NOT NULL,
    data_json TEXT,
    created_at TEXT NOT NULL DEFAULT (datetime('now')),
    blocked_actor_id TEXT REFERENCES users (id)
);

CREATE INDEX idx_audit_entity ON audit_log (entity_type, entity_id);
-- Report queries must filter on exactly datetime(created_at) for this index.
CREATE INDEX idx_audit_log_entity_action_created_dt ON audit_log (entity_type, action, datetime(created_at));

-- The stock ledger: one signed row per change of stock. The balance it moves
-- is inventory (above); the writer changes both and the audit row in one
-- transaction, no trigger keeps them in step. A movement's reason lives only
-- in its audit row.
CREATE TABLE stock_movements (
    id TEXT PRIMARY KEY,
    item_id TEXT REFERENCES items (id),
    variant_id TEXT REFERENCES item_variants (id),
    location_id TEXT NOT NULL REFERENCES stock_locations (id),
    sale_line_id TEXT REFERENCES sale_lines (id),
    type TEXT NOT NULL,
    quantity REAL NOT NULL,
    cost_price INTEGER,
    created_at TEXT NOT NULL DEFAULT (datetime('now')),
    CHECK ((item_id IS NULL) <> (variant_id IS NULL))
);

CREATE INDEX idx_stock_movements_item ON stock_movements (item_id, variant_id, created_at);

CREATE TABLE stock_movements_archive (
    id TEXT NOT NULL,
    item_id TEXT,
    variant_id TEXT,
    location_id TEXT NOT NULL,
    sale_line_id TEXT,
    type TEXT NOT NULL,
    quantity REAL NOT NULL,
    cost_price INTEGER,
    created_at TEXT NOT NULL,
    reset_batch_id TEXT NOT NULL REFERENCES reset_batches (id),
    CHECK ((item_id IS NULL) <> (variant_id IS NULL))
);

CREATE INDEX idx_stock_movements_archive_batch ON stock_movements_archive (reset_batch_id);

-- ---------------------------------------------------------------------------
-- The fleet: the main till's roster of the tills paired with it, and the
-- pairing requests waiting for a manager. A till's bearer never reaches the
-- database: only its SHA-256 hash. Times are RFC 3339 UTC with whole seconds,
-- so expiries compare correctly as text (enrolled_at excepted: the database's
-- own "YYYY-MM-DD HH:MM:SS").
-- ---------------------------------------------------------------------------

CREATE TABLE tills (
    id TEXT PRIMARY KEY,
    name TEXT NOT NULL,
    bearer_hash TEXT UNIQUE,
    enrolled_at TEXT NOT NULL DEFAULT (datetime('now')),
    last_seen_at TEXT
);

-- Local to the main till: never part of the data its tills receive.
CREATE TABLE pending_pairings (
    id TEXT PRIMARY KEY,
    device_name TEXT NOT NULL,
    commitment TEXT NOT NULL,
    token TEXT NOT NULL DEFAULT '',
    requested_at TEXT NOT NULL,
    expires_at TEXT NOT NULL,
    status TEXT NOT NULL DEFAULT 'pending'
);

CREATE INDEX idx_pending_pairings_status ON pending_pairings (status);
CREATE INDEX idx_pending_pairings_expires_at ON pending_pairings (expires_at);

-- Every end-of-day close, kept as written: the report's JSON and its Z number,
-- which rises by one per close of a kind and never repeats. created_at is
-- SQLite's UTC datetime form (2024-05-01 22:00:00).
CREATE TABLE report_archive (
    id TEXT PRIMARY KEY,
    kind TEXT NOT NULL,
    period TEXT NOT NULL,
    content_json TEXT NOT NULL,
    created_at TEXT NOT NULL DEFAULT (datetime('now')),
    cloud_acked_at TEXT,
    z_number INTEGER,
    prev_z_number INTEGER,
    prev_closed_at TEXT,
    first_receipt TEXT,
    last_receipt TEXT,
    UNIQUE (kind, period)
);

CREATE UNIQUE INDEX ux_report_archive_kind_z ON report_archive (kind, z_number) WHERE z_number IS NOT NULL;
