-- 017_categories_is_active: categories are retired, not deleted.

ALTER TABLE categories ADD COLUMN is_active INTEGER NOT NULL DEFAULT 1;
