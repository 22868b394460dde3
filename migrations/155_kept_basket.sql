-- 155_kept_basket: the register basket as it stood at its last change, so
-- that a sale in progress when the till stops (an update, a restart, a kill,
-- a power cut) is found again, parked under its cashier, at the next start.
-- One row. seq is the basket's number of changes as the program that wrote
-- it counted them: a write is taken only over an older one, so a late write
-- of a basket already sold or parked never brings it back. payload is the
-- basket as a held sale's snapshot, '' when no sale was open; origin_* is the
-- held sale it was resumed from, holder the user who worked on it, kept_at
-- when it was written (UTC, "YYYY-MM-DD HH:MM:SS").
CREATE TABLE kept_basket (
    id INTEGER PRIMARY KEY CHECK (id = 1),
    seq INTEGER NOT NULL,
    payload TEXT NOT NULL DEFAULT '',
    holder TEXT NOT NULL DEFAULT '',
    origin_id TEXT NOT NULL DEFAULT '',
    origin_label TEXT NOT NULL DEFAULT '',
    origin_created_at TEXT NOT NULL DEFAULT '',
    origin_claimed INTEGER NOT NULL DEFAULT 0,
    origin_primary_synced INTEGER NOT NULL DEFAULT 0,
    kept_at TEXT NOT NULL
);
