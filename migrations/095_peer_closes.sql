-- 095_peer_closes: the day closes of the other tills, as they pushed them to
-- the main till; only inserted, the first close of a till, kind and period
-- wins. Each one is logged for the sales copy and relayed to every other till.
-- Re-runnable: a till that applied this step while it was still empty runs
-- it again.

CREATE TABLE IF NOT EXISTS peer_closes (
    till_id        TEXT NOT NULL,
    id             TEXT NOT NULL,
    kind           TEXT NOT NULL,
    period         TEXT NOT NULL,
    z_number       INTEGER,
    prev_z_number  INTEGER,
    prev_closed_at TEXT,
    first_receipt  TEXT,
    last_receipt   TEXT,
    content_json   TEXT NOT NULL,
    created_at     TEXT NOT NULL,
    received_at    TEXT NOT NULL,
    PRIMARY KEY (till_id, kind, period)
);
CREATE UNIQUE INDEX IF NOT EXISTS ux_peer_closes_till_id ON peer_closes (till_id, id);
CREATE INDEX IF NOT EXISTS idx_peer_closes_created ON peer_closes (created_at);

CREATE TRIGGER IF NOT EXISTS trg_sales_mirror_log_peer_close_ins AFTER INSERT ON peer_closes
    WHEN (SELECT value FROM settings WHERE key = 'sales_mirror.enabled') = '1'
     AND trim(COALESCE((SELECT value FROM settings WHERE key = 'sync.primary_url'), '')) = ''
     AND COALESCE((SELECT value FROM settings WHERE key = 'sync.sales_mirror_off'), '0') <> '1'
BEGIN
    INSERT INTO sales_mirror_log (op, ref_id, origin_till_id) VALUES ('close', NEW.id, NEW.till_id);
END;
