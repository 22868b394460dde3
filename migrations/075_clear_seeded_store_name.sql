-- 075_clear_seeded_store_name: a shop that never named itself shows a blank
-- name, so the first-run screens ask for one instead of printing the seed on
-- receipts. The row stays; only the untouched seed value is blanked.

UPDATE settings SET value = '' WHERE key = 'store.name' AND value = 'My Store';
