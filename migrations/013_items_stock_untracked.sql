-- 013_items_stock_untracked: an item the shop keeps no stock for (a service,
-- a deposit) has no inventory row and no stock movements. The zero value
-- means tracked, so every existing item stays as it was.

ALTER TABLE items ADD COLUMN stock_untracked INTEGER NOT NULL DEFAULT 0;
