-- 134_sync_journal_held: how far this main till holds each other till's
-- journal, per kind, as the number of that till's last outbox entry it took
-- with every one before it. The row lives in the same file as the books it
-- speaks for, so a main till put back from an older copy of its folder says
-- so to the tills whose push cursors have passed what the copy holds.

CREATE TABLE sync_journal_held (
    till_id TEXT NOT NULL,
    kind    TEXT NOT NULL,
    seq     INTEGER NOT NULL,
    PRIMARY KEY (till_id, kind)
) WITHOUT ROWID;
