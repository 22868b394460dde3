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
