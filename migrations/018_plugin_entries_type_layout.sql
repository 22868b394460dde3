-- 018_plugin_entries_type_layout
--
-- Entries may now be languages and layouts (the sale screen's arrangement).
-- Nothing else refers to plugin_entries, so the table is rebuilt
-- in place: new table, every column copied by name, old one dropped, renamed,
-- indexes made again.

CREATE TABLE plugin_entries_new (
    id TEXT PRIMARY KEY,
    plugin_id TEXT NOT NULL REFERENCES plugins (id) ON DELETE CASCADE,
    type TEXT NOT NULL CHECK (type IN (
        'page', 'button', 'popup', 'payment', 'device', 'integration', 'report', 'pricing',
        'tax', 'import', 'export', 'hardware', 'background_job', 'scheduler',
        'receipt_template', 'customer_facing', 'auth', 'notification', 'delivery', 'theme',
        'language', 'layout')),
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

INSERT INTO plugin_entries_new (id, plugin_id, type, key, label, icon_path, sort_order, is_active,
    parent_page_key, menu_group, route, target_action, trigger_event, config_json, created_at, updated_at)
SELECT id, plugin_id, type, key, label, icon_path, sort_order, is_active,
    parent_page_key, menu_group, route, target_action, trigger_event, config_json, created_at, updated_at
FROM plugin_entries;

DROP TABLE plugin_entries;

ALTER TABLE plugin_entries_new RENAME TO plugin_entries;

CREATE INDEX idx_plugin_entries_plugin ON plugin_entries (plugin_id);
CREATE INDEX idx_plugin_entries_type ON plugin_entries (type);
CREATE INDEX idx_plugin_entries_parent_page ON plugin_entries (parent_page_key);
