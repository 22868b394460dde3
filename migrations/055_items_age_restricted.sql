-- 055_items_age_restricted: items that need an ID check at the till.

ALTER TABLE items ADD COLUMN age_restricted INTEGER NOT NULL DEFAULT 0;
