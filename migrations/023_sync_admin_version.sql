-- 023_sync_admin_version: the generation counter of the shop-wide admin state.
--
-- Every insert, update and delete on an admin table adds one, so the main till
-- can tell whether the bundle it hands to its tills may have changed without
-- scanning the tables. Each admin table's owner adds its three triggers here.

CREATE TABLE sync_admin_version (
    id INTEGER PRIMARY KEY CHECK (id = 1),
    generation INTEGER NOT NULL DEFAULT 0
);

INSERT INTO sync_admin_version (id, generation) VALUES (1, 0);

-- settings: every key moves the counter, per-till keys included.
CREATE TRIGGER trg_sync_admin_version_settings_ins AFTER INSERT ON settings
BEGIN
    UPDATE sync_admin_version SET generation = generation + 1 WHERE id = 1;
END;

CREATE TRIGGER trg_sync_admin_version_settings_upd AFTER UPDATE ON settings
BEGIN
    UPDATE sync_admin_version SET generation = generation + 1 WHERE id = 1;
END;

CREATE TRIGGER trg_sync_admin_version_settings_del AFTER DELETE ON settings
BEGIN
    UPDATE sync_admin_version SET generation = generation + 1 WHERE id = 1;
END;
