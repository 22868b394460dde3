-- 149_sync_push_sent: how far this till's pushes have put its push outbox on
-- the wire: the highest outbox number a push has carried, written before the
-- push's first byte goes out (an answer lost on the way may still mean the
-- main till took it). A sale whose every entry lies above it has never left
-- this till, so no other till can know it. The mark only rises. It starts
-- past every number given so far: what was written before counts as sent.
-- The index finds a sale's entries, read before each void or refund.

CREATE TABLE sync_push_sent (
    id  INTEGER PRIMARY KEY CHECK (id = 1),
    seq INTEGER NOT NULL
);
INSERT INTO sync_push_sent (id, seq)
    SELECT 1, MAX(COALESCE((SELECT MAX(seq) FROM sync_push_outbox), 0),
                  COALESCE((SELECT seq FROM sqlite_sequence WHERE name = 'sync_push_outbox'), 0));

CREATE INDEX idx_sync_push_outbox_entry ON sync_push_outbox (entry_id, kind, seq);
