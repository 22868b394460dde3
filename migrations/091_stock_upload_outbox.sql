-- 091_stock_upload_outbox: the balances whose quantity changed since the
-- cloud last received them. One mark per stock key; every change takes a
-- fresh sequence number, so the uploader sends the newest marks last.

CREATE TABLE stock_upload_outbox (
    seq INTEGER PRIMARY KEY AUTOINCREMENT,
    item_id TEXT,
    variant_id TEXT,
    location_id TEXT NOT NULL,
    marked_at TEXT NOT NULL,
    attempts INTEGER NOT NULL DEFAULT 0,
    retry_after TEXT NOT NULL DEFAULT ''
);

CREATE UNIQUE INDEX ux_stock_upload_outbox_key
    ON stock_upload_outbox (COALESCE(item_id, ''), COALESCE(variant_id, ''), location_id);

CREATE TRIGGER trg_stock_upload_inventory_ins AFTER INSERT ON inventory
BEGIN
    DELETE FROM stock_upload_outbox
     WHERE COALESCE(item_id, '') = COALESCE(NEW.item_id, '')
       AND COALESCE(variant_id, '') = COALESCE(NEW.variant_id, '')
       AND location_id = NEW.location_id;
    INSERT INTO stock_upload_outbox (item_id, variant_id, location_id, marked_at)
    VALUES (NEW.item_id, NEW.variant_id, NEW.location_id, strftime('%Y-%m-%dT%H:%M:%SZ', 'now'));
END;

CREATE TRIGGER trg_stock_upload_inventory_upd AFTER UPDATE OF quantity ON inventory
WHEN NEW.quantity IS NOT OLD.quantity
BEGIN
    DELETE FROM stock_upload_outbox
     WHERE COALESCE(item_id, '') = COALESCE(NEW.item_id, '')
       AND COALESCE(variant_id, '') = COALESCE(NEW.variant_id, '')
       AND location_id = NEW.location_id;
    INSERT INTO stock_upload_outbox (item_id, variant_id, location_id, marked_at)
    VALUES (NEW.item_id, NEW.variant_id, NEW.location_id, strftime('%Y-%m-%dT%H:%M:%SZ', 'now'));
END;
