-- 072_default_register_follows_till_name: a default register that still bears
-- the generic name takes the till's name, else the shop's (unless that is a
-- placeholder), when no other register has it. Running it again changes nothing.

UPDATE registers
SET name = TRIM((SELECT value FROM settings WHERE key = 'till.name'), ' ' || char(9) || char(10) || char(13))
WHERE id = 'reg-default' AND name = 'Default Register'
  AND TRIM(COALESCE((SELECT value FROM settings WHERE key = 'till.name'), ''), ' ' || char(9) || char(10) || char(13)) <> ''
  AND NOT EXISTS (
      SELECT 1 FROM registers other
      WHERE other.id <> 'reg-default'
        AND other.name = TRIM((SELECT value FROM settings WHERE key = 'till.name'), ' ' || char(9) || char(10) || char(13)));

UPDATE registers
SET name = TRIM((SELECT value FROM settings WHERE key = 'store.name'), ' ' || char(9) || char(10) || char(13))
WHERE id = 'reg-default' AND name = 'Default Register'
  AND TRIM(COALESCE((SELECT value FROM settings WHERE key = 'store.name'), ''), ' ' || char(9) || char(10) || char(13)) <> ''
  AND LOWER(TRIM((SELECT value FROM settings WHERE key = 'store.name'), ' ' || char(9) || char(10) || char(13)))
      NOT IN ('my store', 'corvane store')
  AND NOT EXISTS (
      SELECT 1 FROM registers other
      WHERE other.id <> 'reg-default'
        AND other.name = TRIM((SELECT value FROM settings WHERE key = 'store.name'), ' ' || char(9) || char(10) || char(13)));
