-- 040_items_sell_screen_hidden: an item left off the sale screen's grid at
-- rest (still sold by scan and search, shown greyed while the grid is edited).

ALTER TABLE items ADD COLUMN sell_screen_hidden INTEGER NOT NULL DEFAULT 0;
