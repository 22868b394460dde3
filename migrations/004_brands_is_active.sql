-- 004_brands_is_active: brands are retired, not deleted, while items name them.

ALTER TABLE brands ADD COLUMN is_active INTEGER NOT NULL DEFAULT 1;
