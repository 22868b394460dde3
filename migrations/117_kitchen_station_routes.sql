-- 117_kitchen_station_routes: what a kitchen station is, an item's own
-- routing rule, and the admin counter for the three kitchen tables.
--
-- A station prints kitchen tickets, shows its orders on a kitchen screen, or
-- both. "both" is kept as ('printer', 1): the CHECK of destination_type stays
-- two-valued, since widening it means rebuilding the table, and with foreign
-- keys on, dropping the old table deletes every route that points at it.
-- printer_address is this till's own (NULL reads as none); created_at and
-- updated_at default to '' only because ALTER TABLE cannot add a column with
-- a non-constant default: the store writes both on every row it makes.
ALTER TABLE kitchen_stations ADD COLUMN destination_type TEXT NOT NULL DEFAULT 'printer'
    CHECK (destination_type IN ('printer', 'display'));
ALTER TABLE kitchen_stations ADD COLUMN printer_address TEXT;
ALTER TABLE kitchen_stations ADD COLUMN enabled INTEGER NOT NULL DEFAULT 1;
ALTER TABLE kitchen_stations ADD COLUMN created_at TEXT NOT NULL DEFAULT '';
ALTER TABLE kitchen_stations ADD COLUMN updated_at TEXT NOT NULL DEFAULT '';
ALTER TABLE kitchen_stations ADD COLUMN destination_both INTEGER NOT NULL DEFAULT 0
    CHECK (destination_both IN (0, 1));

-- An item's own rule replaces its category's, one row per (item, station).
CREATE TABLE item_station_routes (
    item_id TEXT NOT NULL REFERENCES items(id) ON DELETE CASCADE,
    station_id TEXT NOT NULL REFERENCES kitchen_stations(id) ON DELETE CASCADE,
    PRIMARY KEY (item_id, station_id)
);

CREATE INDEX idx_item_station_routes_station ON item_station_routes(station_id);

-- Stations and both kinds of route are shop-wide admin data.
CREATE TRIGGER trg_sync_admin_version_kitchen_stations_ins AFTER INSERT ON kitchen_stations
BEGIN
    UPDATE sync_admin_version SET generation = generation + 1 WHERE id = 1;
END;

CREATE TRIGGER trg_sync_admin_version_kitchen_stations_upd AFTER UPDATE ON kitchen_stations
BEGIN
    UPDATE sync_admin_version SET generation = generation + 1 WHERE id = 1;
END;

CREATE TRIGGER trg_sync_admin_version_kitchen_stations_del AFTER DELETE ON kitchen_stations
BEGIN
    UPDATE sync_admin_version SET generation = generation + 1 WHERE id = 1;
END;

CREATE TRIGGER trg_sync_admin_version_item_station_routes_ins AFTER INSERT ON item_station_routes
BEGIN
    UPDATE sync_admin_version SET generation = generation + 1 WHERE id = 1;
END;

CREATE TRIGGER trg_sync_admin_version_item_station_routes_upd AFTER UPDATE ON item_station_routes
BEGIN
    UPDATE sync_admin_version SET generation = generation + 1 WHERE id = 1;
END;

CREATE TRIGGER trg_sync_admin_version_item_station_routes_del AFTER DELETE ON item_station_routes
BEGIN
    UPDATE sync_admin_version SET generation = generation + 1 WHERE id = 1;
END;

CREATE TRIGGER trg_sync_admin_version_category_station_routes_ins AFTER INSERT ON category_station_routes
BEGIN
    UPDATE sync_admin_version SET generation = generation + 1 WHERE id = 1;
END;

CREATE TRIGGER trg_sync_admin_version_category_station_routes_upd AFTER UPDATE ON category_station_routes
BEGIN
    UPDATE sync_admin_version SET generation = generation + 1 WHERE id = 1;
END;

CREATE TRIGGER trg_sync_admin_version_category_station_routes_del AFTER DELETE ON category_station_routes
BEGIN
    UPDATE sync_admin_version SET generation = generation + 1 WHERE id = 1;
END;
