-- 144_price_in_force_index: the price in force of an item or a variant is
-- its row in force with the latest start, to the second as datetime() reads
-- it, then the row written last. An index on that start, whose rowid comes
-- last, holds an owner's rows in that order, so the look-up walks them from
-- the latest start at or before now and stops at the first not ended, where
-- it read every row of the owner and sorted them on each scan. An item's
-- other look-ups (a price change closing its open row, its delete) find its
-- rows through the new item index, which takes the place of the one on
-- (item_id, variant_id). The variants' index on the stored start stays: the
-- next price boundary reads every start through it rather than the table.
--
-- An index on datetime() cannot hold a start that is the word "now" (its
-- time is whenever it is read): the till never writes one, and one written
-- by hand is fixed here at the moment of this upgrade.

UPDATE price_history SET starts_at = strftime('%Y-%m-%dT%H:%M:%SZ', 'now') WHERE lower(starts_at) = 'now';

DROP INDEX IF EXISTS idx_price_history_item;
CREATE INDEX IF NOT EXISTS idx_price_history_item_start ON price_history (item_id, datetime(starts_at));
CREATE INDEX IF NOT EXISTS idx_price_history_variant_start ON price_history (variant_id, datetime(starts_at));
