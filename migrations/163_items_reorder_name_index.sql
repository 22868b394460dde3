-- 163_items_reorder_name_index: the stock screen's low-stock card shows a
-- page of what is below its reorder level, by name, and counts all of it.
-- Only items with a reorder level can be low: an index of them in name order
-- (with the level each is compared with) lets the page walk them to its end
-- and the count read the index alone, where
-- each read scanned every item of the catalogue and sorted all that was low.
CREATE INDEX IF NOT EXISTS idx_items_reorder_name ON items (name, id, reorder_level)
    WHERE reorder_level > 0 AND stock_untracked = 0;
