-- 150_items_hidden_name_index: a page of the sale screen's all-items grid
-- under a category says where each of its tiles stands on the whole grid,
-- which counts the items hidden from the grid before it. They are few, and
-- this index holds just them, in name order, so they are read without a
-- pass over every item (as is the designer's list of them).
CREATE INDEX IF NOT EXISTS idx_items_hidden_name ON items (name, id)
    WHERE sell_screen_hidden = 1 AND sell_screen_removed = 0;
