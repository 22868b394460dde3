-- 147_void_holds: a void of a sale that another till is about to make, held
-- on the main till before the sale is voided there. While it is held the main
-- till refunds nothing of the sale and holds no refund of it for any till, so
-- a void and a refund of one sale never both give its money back. The hold
-- goes when the void reaches these books, or when the till that asked for it
-- gives it up (its void did not happen).

CREATE TABLE void_holds (
    sale_id    TEXT PRIMARY KEY,
    till_id    TEXT NOT NULL,
    created_at TEXT NOT NULL
) WITHOUT ROWID;
