-- 129_sync_push_outbox_closes: this till's archived day closes join its push
-- outbox, numbered in the transaction that archives them, so the closes
-- reach the main till in the order they were made here whatever the clock
-- did. The table is rebuilt to admit the new kind; every number stays.

DROP TRIGGER sync_push_outbox_sale;
DROP TRIGGER sync_push_outbox_sale_status;
DROP TRIGGER sync_push_outbox_no_sale;
DROP TRIGGER sync_push_outbox_cleared_basket;

CREATE TABLE sync_push_outbox_new (
    seq      INTEGER PRIMARY KEY AUTOINCREMENT,
    kind     TEXT NOT NULL CHECK (kind IN ('sale', 'no_sale', 'cleared_basket', 'close')),
    entry_id TEXT NOT NULL
);
INSERT INTO sync_push_outbox_new (seq, kind, entry_id) SELECT seq, kind, entry_id FROM sync_push_outbox;
DROP TABLE sync_push_outbox;
ALTER TABLE sync_push_outbox_new RENAME TO sync_push_outbox;
CREATE INDEX idx_sync_push_outbox_kind ON sync_push_outbox (kind, seq);

INSERT INTO sync_push_outbox (kind, entry_id) SELECT 'close', id FROM report_archive ORDER BY created_at, id;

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

CREATE TRIGGER sync_push_outbox_close AFTER INSERT ON report_archive
BEGIN
    INSERT INTO sync_push_outbox (kind, entry_id) VALUES ('close', NEW.id);
END;
