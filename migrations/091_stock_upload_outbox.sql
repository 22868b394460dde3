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

-- The identity of the till's upload stream: the cloud orders streams by their
-- start, so a late request of an older stream never overwrites a newer one.
CREATE TABLE stock_upload_state (
    one INTEGER PRIMARY KEY CHECK (one = 1),
    stream_id TEXT NOT NULL,
    started_at TEXT NOT NULL,
    rotated_at TEXT NOT NULL DEFAULT ''
);

INSERT OR IGNORE INTO stock_upload_state (one, stream_id, started_at)
VALUES (1,
        lower(hex(randomblob(4))) || '-' || lower(hex(randomblob(2))) || '-4' ||
            substr(lower(hex(randomblob(2))), 2) || '-' || substr('89ab', 1 + (abs(random()) % 4), 1) ||
            substr(lower(hex(randomblob(2))), 2) || '-' || lower(hex(randomblob(6))),
        strftime('%Y-%m-%dT%H:%M:%fZ', 'now'));

-- Every stock level the till already holds is owed to the cloud once.
INSERT OR IGNORE INTO stock_upload_outbox (item_id, variant_id, location_id, marked_at)
SELECT item_id, variant_id, location_id, strftime('%Y-%m-%dT%H:%M:%SZ', 'now') FROM inventory;
