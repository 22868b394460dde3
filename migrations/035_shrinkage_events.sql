-- 035_shrinkage_events: value that left a basket before it was paid for (a
-- priced line removed or reduced), one row per line, append-only. The value
-- removed is computed by the writer, so reports never multiply.

CREATE TABLE shrinkage_events (
    id TEXT PRIMARY KEY,
    reason_category TEXT NOT NULL CHECK (reason_category IN ('void', 'comp', 'waste')),
    item_id TEXT REFERENCES items (id),
    item_name TEXT NOT NULL,
    sku TEXT,
    quantity REAL NOT NULL,
    unit_price_minor INTEGER NOT NULL,
    extended_value_minor INTEGER NOT NULL,
    actor_id TEXT,
    approver_id TEXT,
    note TEXT,
    order_type TEXT NOT NULL DEFAULT '',
    register_id TEXT REFERENCES registers (id),
    created_at TEXT NOT NULL
);

CREATE INDEX idx_shrinkage_events_created ON shrinkage_events (created_at);
CREATE INDEX idx_shrinkage_events_reason ON shrinkage_events (reason_category);

-- Recording a void, comp or waste is an action of its own, granted to
-- managers, admins and super admins.
INSERT OR IGNORE INTO permission_actions (action) VALUES ('void_comp_waste');

-- Only pairs that are missing: a shop that already decided keeps its choice.
INSERT OR IGNORE INTO role_permissions (role, action, granted)
SELECT role, 'void_comp_waste', 1 FROM roles WHERE role IN ('manager', 'admin', 'super_admin');
