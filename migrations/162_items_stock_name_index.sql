-- 162_items_stock_name_index: the stock screen and the stock-take sheet list
-- the items whose stock is tracked a page at a time, by name ignoring case
-- (then id). An index on them in that order, with the category and SKU the
-- filters ask about, lets a page walk to its offset and stop after its own
-- items, where each render read and sorted every stock level of the shop.
CREATE INDEX IF NOT EXISTS idx_items_stock_name ON items (name COLLATE NOCASE, id, category_id, sku)
    WHERE is_active = 1 AND stock_untracked = 0;
