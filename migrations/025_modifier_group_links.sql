-- 025_modifier_group_links: modifier groups as shop-wide lists of choices,
-- their options, the groups linked to an item directly and the inherited
-- groups an item declines. A group belongs to no item; items and categories
-- link to it.
--
-- The group table is rebuilt to carry its choice bounds and their CHECK; no
-- table refers to it yet, so the rebuild loses nothing.

CREATE TABLE item_modifier_groups_rebuilt (
    id TEXT PRIMARY KEY,
    name TEXT NOT NULL,
    required INTEGER NOT NULL DEFAULT 0,
    min_select INTEGER NOT NULL DEFAULT 0,
    max_select INTEGER NOT NULL DEFAULT 1,
    sort_order INTEGER NOT NULL DEFAULT 0,
    is_active INTEGER NOT NULL DEFAULT 1,
    updated_at TEXT NOT NULL DEFAULT '',
    CHECK (min_select >= 0 AND max_select >= min_select)
);

INSERT INTO item_modifier_groups_rebuilt (id, name, is_active, updated_at)
SELECT id, name, is_active, updated_at FROM item_modifier_groups;

DROP TABLE item_modifier_groups;

ALTER TABLE item_modifier_groups_rebuilt RENAME TO item_modifier_groups;

CREATE TABLE item_modifier_options (
    id TEXT PRIMARY KEY,
    group_id TEXT NOT NULL REFERENCES item_modifier_groups(id) ON DELETE CASCADE,
    name TEXT NOT NULL,
    price_delta_minor INTEGER NOT NULL DEFAULT 0,
    sort_order INTEGER NOT NULL DEFAULT 0,
    is_active INTEGER NOT NULL DEFAULT 1,
    CHECK (price_delta_minor >= 0)
);

CREATE INDEX idx_item_modifier_options_group ON item_modifier_options(group_id);

CREATE TABLE item_modifier_group_links (
    item_id TEXT NOT NULL REFERENCES items(id) ON DELETE CASCADE,
    group_id TEXT NOT NULL REFERENCES item_modifier_groups(id) ON DELETE CASCADE,
    sort_order INTEGER NOT NULL DEFAULT 0,
    PRIMARY KEY (item_id, group_id)
);

CREATE INDEX idx_item_modifier_group_links_group ON item_modifier_group_links(group_id);

-- A row means the item declines the group where it reaches the item through
-- its category; a direct link is never declined.
CREATE TABLE item_modifier_group_opt_outs (
    item_id TEXT NOT NULL REFERENCES items(id) ON DELETE CASCADE,
    group_id TEXT NOT NULL REFERENCES item_modifier_groups(id) ON DELETE CASCADE,
    PRIMARY KEY (item_id, group_id)
);

CREATE INDEX idx_item_modifier_group_opt_outs_group ON item_modifier_group_opt_outs(group_id);

CREATE TRIGGER trg_catalog_updated_at_item_modifier_groups_ins AFTER INSERT ON item_modifier_groups
WHEN NEW.updated_at = ''
BEGIN
    UPDATE item_modifier_groups SET updated_at = datetime('now') WHERE id = NEW.id;
END;

-- All four tables are shop-wide admin state the main till hands on.

CREATE TRIGGER trg_sync_admin_version_item_modifier_groups_ins AFTER INSERT ON item_modifier_groups
BEGIN
    UPDATE sync_admin_version SET generation = generation + 1 WHERE id = 1;
END;

CREATE TRIGGER trg_sync_admin_version_item_modifier_groups_upd AFTER UPDATE ON item_modifier_groups
BEGIN
    UPDATE sync_admin_version SET generation = generation + 1 WHERE id = 1;
END;

CREATE TRIGGER trg_sync_admin_version_item_modifier_groups_del AFTER DELETE ON item_modifier_groups
BEGIN
    UPDATE sync_admin_version SET generation = generation + 1 WHERE id = 1;
END;

CREATE TRIGGER trg_sync_admin_version_item_modifier_options_ins AFTER INSERT ON item_modifier_options
BEGIN
    UPDATE sync_admin_version SET generation = generation + 1 WHERE id = 1;
END;

CREATE TRIGGER trg_sync_admin_version_item_modifier_options_upd AFTER UPDATE ON item_modifier_options
BEGIN
    UPDATE sync_admin_version SET generation = generation + 1 WHERE id = 1;
END;

CREATE TRIGGER trg_sync_admin_version_item_modifier_options_del AFTER DELETE ON item_modifier_options
BEGIN
    UPDATE sync_admin_version SET generation = generation + 1 WHERE id = 1;
END;

CREATE TRIGGER trg_sync_admin_version_item_modifier_group_links_ins AFTER INSERT ON item_modifier_group_links
BEGIN
    UPDATE sync_admin_version SET generation = generation + 1 WHERE id = 1;
END;

CREATE TRIGGER trg_sync_admin_version_item_modifier_group_links_upd AFTER UPDATE ON item_modifier_group_links
BEGIN
    UPDATE sync_admin_version SET generation = generation + 1 WHERE id = 1;
END;

CREATE TRIGGER trg_sync_admin_version_item_modifier_group_links_del AFTER DELETE ON item_modifier_group_links
BEGIN
    UPDATE sync_admin_version SET generation = generation + 1 WHERE id = 1;
END;

CREATE TRIGGER trg_sync_admin_version_item_modifier_group_opt_outs_ins AFTER INSERT ON item_modifier_group_opt_outs
BEGIN
    UPDATE sync_admin_version SET generation = generation + 1 WHERE id = 1;
END;

CREATE TRIGGER trg_sync_admin_version_item_modifier_group_opt_outs_upd AFTER UPDATE ON item_modifier_group_opt_outs
BEGIN
    UPDATE sync_admin_version SET generation = generation + 1 WHERE id = 1;
END;

CREATE TRIGGER trg_sync_admin_version_item_modifier_group_opt_outs_del AFTER DELETE ON item_modifier_group_opt_outs
BEGIN
    UPDATE sync_admin_version SET generation = generation + 1 WHERE id = 1;
END;
