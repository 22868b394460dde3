-- 096_cloud_notices: the local mirror of the notices the cloud last listed
-- for this till, with this till's own marks on each. Every time is UTC in one
-- fixed width (six fraction digits and "Z"), so text order is time order.

CREATE TABLE cloud_notices (
    id TEXT PRIMARY KEY,
    rev INTEGER NOT NULL DEFAULT 0,
    sender_kind TEXT NOT NULL,
    sender_name TEXT NOT NULL,
    severity TEXT NOT NULL,
    lang TEXT NOT NULL,
    title TEXT NOT NULL,
    body TEXT NOT NULL,
    link_json TEXT NOT NULL DEFAULT '',
    starts_at TEXT NOT NULL,
    expires_at TEXT NOT NULL,
    created_at TEXT NOT NULL,
    received_at TEXT NOT NULL,
    read_at TEXT,
    dismissed_at TEXT,
    acked_at TEXT,
    toasted_at TEXT,
    reported_at TEXT
);

CREATE INDEX idx_cloud_notices_expires ON cloud_notices(expires_at);

-- Reading the cloud's notices is an action of its own, granted to managers,
-- admins and super admins.
INSERT OR IGNORE INTO permission_actions (action) VALUES ('notices.view');

-- Only pairs that are missing: a shop that already decided keeps its choice.
INSERT OR IGNORE INTO role_permissions (role, action, granted)
SELECT role, 'notices.view', 1 FROM roles WHERE role IN ('manager', 'admin', 'super_admin');
