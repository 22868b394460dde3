-- 073_item_variants_retired_with_item: 1 marks a variant that is inactive
-- only because its item was retired, so reviving the item revives exactly
-- those variants and leaves the ones the operator switched off alone.

ALTER TABLE item_variants ADD COLUMN retired_with_item INTEGER NOT NULL DEFAULT 0;
