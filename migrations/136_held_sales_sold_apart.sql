-- 136_held_sales_sold_apart: held orders an additional till sold from its own
-- copy while its main till could not be reached, with the table the sale let
-- go of ('' for none). The main till still lists each order, and holds the
-- table for this till, until this till takes the order there and lets go of
-- the table; the row goes once the main till has answered both.

CREATE TABLE held_sales_sold_apart (
    id       TEXT PRIMARY KEY,
    table_id TEXT NOT NULL DEFAULT '',
    sold_at  TEXT NOT NULL
) WITHOUT ROWID;
