-- 127_sync_push_outbox: what this till still has to push to its main till,
-- in the order it happened here. Each of its own completed sales, no-sale
-- openings and cleared baskets gets a sequence number in the transaction
-- that writes it, and a sale voided after its completion gets another, so
-- its void reaches the main till too. The push cursors hold these numbers:
-- a clock stepped back, or times written in two forms, can hide nothing.

CREATE TABLE sync_push_outbox (
    seq      INTEGER PRIMARY KEY AUTOINCREMENT,
    kind     TEXT NOT NULL CHECK (kind IN ('sale', 'no_sale', 'cleared_basket')),
    entry_id TEXT NOT NULL
);
CREATE INDEX idx_sync_push_outbox_kind ON sync_push_outbox (kind, seq);

INSERT INTO sync_push_outbox (kind, entry_id)
    SELECT 'sale', id FROM sales WHERE till_id = '' AND status = 'completed' ORDER BY created_at, id;
INSERT INTO sync_push_outbox (kind, entry_id)
    SELECT 'no_sale', id FROM no_sale_events WHERE till_id IS NULL OR till_id = '' ORDER BY created_at, id;
INSERT INTO sync_push_outbox (kind, entry_id)
    SELECT 'cleared_basket', id FROM cleared_baskets WHERE till_id IS NULL OR till_id = '' ORDER BY created_at, id;

CREATE TRIGGER sync_push_outbox_sale AFTER INSERT ON sales
    WHEN NEW.till_id = '' AND NEW.status = 'completed'
BEGIN
    INSERT INTO sync_push_outbox (kind, entry_id) VALUES ('sale', NEW.id);
END;

CREATE TRIGGER sync_push_outbox_sale_status AFTER UPDATE OF status ON sales
    WHEN NEW.till_id = '' AND OLD.status = 'completed' AND NEW.status = 'voided'
BEGIN
    INSERT INTO sync_push_outbox (kind, entry_id) VALUES ('sale', NEW.id);
END;

CREATE TRIGGER sync_push_outbox_no_sale AFTER INSERT ON no_sale_events
    WHEN NEW.till_id IS NULL OR NEW.till_id = ''
BEGIN
    INSERT INTO sync_push_outbox (kind, entry_id) VALUES ('no_sale', NEW.id);
END;

CREATE TRIGGER sync_push_outbox_cleared_basket AFTER INSERT ON cleared_baskets
    WHEN NEW.till_id IS NULL OR NEW.till_id = ''
BEGIN
    INSERT INTO sync_push_outbox (kind, entry_id) VALUES ('cleared_basket', NEW.id);
END;
