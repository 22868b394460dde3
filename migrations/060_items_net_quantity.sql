-- 060_items_net_quantity: a pre-packed item's net content in its smallest
-- unit (grams, millilitres or pieces). Both columns are NULL, or both set.

ALTER TABLE items ADD COLUMN net_quantity_value INTEGER;
ALTER TABLE items ADD COLUMN net_quantity_unit TEXT CHECK (net_quantity_unit IN ('g', 'ml', 'ea'));
