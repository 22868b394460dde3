-- 154_hold_asks: a refund or void hold that one till asks the main till for,
-- and its release, may reach the main till in either order (a request that
-- waited in a stalled main till's connection while the asking till gave up
-- and sent the release). Each request now carries the asking till's number
-- for it ("ask"), rising with every hold it asks for. A release gives up a
-- hold of its id asked for up to its number, and is remembered here, so
-- that a hold asked for up to that number and arriving after it is refused,
-- never held for ever. A hold asked for again (the same refund pressed again)
-- takes the newer number; an older request arriving late changes nothing.
-- Holds and releases of tills that send no number (0) work as before.

ALTER TABLE refund_holds ADD COLUMN ask INTEGER NOT NULL DEFAULT 0;
ALTER TABLE void_holds ADD COLUMN ask INTEGER NOT NULL DEFAULT 0;
ALTER TABLE refund_hold_releases ADD COLUMN ask INTEGER NOT NULL DEFAULT 0;

-- On the main till: the highest number each till gave up each hold at
-- ("refund": the return's id; "void": the sale's). Kept 30 days.
CREATE TABLE hold_releases_seen (
    kind    TEXT NOT NULL,
    id      TEXT NOT NULL,
    till_id TEXT NOT NULL,
    ask     INTEGER NOT NULL,
    at      TEXT NOT NULL,
    PRIMARY KEY (kind, id, till_id)
) WITHOUT ROWID;

-- On a till that follows a main till: the number of its latest hold request.
CREATE TABLE hold_ask_seq (
    id  INTEGER PRIMARY KEY CHECK (id = 1),
    seq INTEGER NOT NULL
);

-- On the main till: the ids a till had in the shop before it joined again
-- (it names them when it joins with the main till's pairing code). The
-- sales these books hold under those ids are that till's own: its refunds
-- and voids of them, and the returns it pushes of them.
CREATE TABLE till_former_ids (
    till_id   TEXT NOT NULL REFERENCES tills (id) ON DELETE CASCADE,
    former_id TEXT NOT NULL,
    PRIMARY KEY (till_id, former_id)
) WITHOUT ROWID;
