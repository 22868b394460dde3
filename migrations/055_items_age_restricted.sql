-- 055_items_age_restricted: sold only after a staff ID check.

ALTER TABLE items ADD COLUMN age_restricted INTEGER NOT NULL DEFAULT 0;
