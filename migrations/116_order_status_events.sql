-- 116_order_status_events: the journal of applied order-status changes, and
-- the tracking token of a held sale where an index can find it.
--
-- The journal has one row per change, written in the same transaction as the
-- sale's order_status; never updated or deleted. actor_id is a user id,
-- "system" or another till's name, NULL when nobody was named, so it has no
-- reference. Times are the caller's RFC 3339 UTC text.

CREATE TABLE order_status_events (
    id TEXT PRIMARY KEY,
    receipt_no TEXT NOT NULL,
    status TEXT NOT NULL,
    actor_id TEXT,
    created_at TEXT NOT NULL
);

CREATE INDEX idx_order_status_events_receipt ON order_status_events (receipt_no, created_at);

-- A parked self-order carries its token inside the held sale's payload, and
-- the public tracking page looks tokens up: an unknown one must cost one
-- index probe, not a parse of every payload. The token cannot be indexed as
-- an expression: SQLite 3.40's JSON functions are not innocuous, so an index
-- on them would make every copy of this file unreadable where it is opened
-- with trusted_schema=OFF (backups, uploads). So the triggers keep it in a
-- column of its own, from the payload alone (the stores never write it); a
-- payload that is not JSON gives NULL and never fails the write. Trigger
-- bodies are only compiled by a write to held_sales, which no connection
-- with trusted_schema=OFF makes. The archive twin has no such column: the
-- insert of a restore derives it again.
ALTER TABLE held_sales ADD COLUMN tracking_token TEXT;

UPDATE held_sales
SET tracking_token = CASE WHEN json_valid(payload) THEN json_extract(payload, '$.tracking_token') END;

CREATE INDEX idx_held_sales_tracking_token ON held_sales (tracking_token) WHERE tracking_token IS NOT NULL;

CREATE TRIGGER trg_held_sales_tracking_token_ins AFTER INSERT ON held_sales
BEGIN
    UPDATE held_sales
    SET tracking_token = CASE WHEN json_valid(NEW.payload) THEN json_extract(NEW.payload, '$.tracking_token') END
    WHERE rowid = NEW.rowid;
END;

CREATE TRIGGER trg_held_sales_tracking_token_upd AFTER UPDATE OF payload, tracking_token ON held_sales
BEGIN
    UPDATE held_sales
    SET tracking_token = CASE WHEN json_valid(NEW.payload) THEN json_extract(NEW.payload, '$.tracking_token') END
    WHERE rowid = NEW.rowid;
END;
