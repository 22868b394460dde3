-- 145_items_name_index: the sale screen pages a category's tiles in name
-- order (then id). An index on (name, id) of the items the sale screen does
-- not leave off holds them in that order, with their category and whether
-- they are active, so a page walks it to its offset and stops after its own
-- items without reading an item row it does not show, where SQLite sorted
-- every item of the category for each page (a page far down 100,000 items
-- without a category about a third of a second).
CREATE INDEX IF NOT EXISTS idx_items_shown_name ON items (name, id, category_id, is_active)
    WHERE (sell_screen_hidden = 1 OR sell_screen_removed = 1) IS NOT TRUE;
