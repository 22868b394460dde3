-- 041_categories_icon_sell_screen_hidden: a category's built-in icon id
-- (set:name) and whether the sale screen leaves it and its subtree out.

ALTER TABLE categories ADD COLUMN icon TEXT;
ALTER TABLE categories ADD COLUMN sell_screen_hidden INTEGER NOT NULL DEFAULT 0;
