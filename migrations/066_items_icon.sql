-- 066_items_icon: a built-in icon id (set:name) an item shows in place of a
-- picture.

ALTER TABLE items ADD COLUMN icon TEXT;
