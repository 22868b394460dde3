-- 161_items_active_name_index: the catalogue screen lists the active items
-- a page at a time in name order (then id). An index on (name, id) of the
-- active items holds them in that order, with the category and SKU its
-- filters ask about, so a page walks it to its offset and stops after its own
-- items, where each render read and sorted the whole catalogue.
CREATE INDEX IF NOT EXISTS idx_items_active_name ON items (name, id, category_id, sku) WHERE is_active = 1;
