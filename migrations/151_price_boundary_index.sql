-- 151_price_boundary_index: a sale screen's drawn grid and category popups
-- are kept until the next scheduled price change, the earliest start or end
-- of a price row still ahead. Indexes on those times, as datetime() reads
-- them, find it at once, where every price row was read for it each time
-- the catalogue changed (some 20 ms with a price row for each of 100,000
-- items, most of the time a category's popup took to draw afresh).
--
-- An index on datetime() cannot hold an end that is the word "now" (its
-- time is whenever it is read): the till never writes one, and one written by
-- hand is fixed here at the moment of this upgrade, as the starts were.

UPDATE price_history SET ends_at = strftime('%Y-%m-%dT%H:%M:%SZ', 'now') WHERE lower(ends_at) = 'now';

CREATE INDEX IF NOT EXISTS idx_price_history_start ON price_history (datetime(starts_at));
CREATE INDEX IF NOT EXISTS idx_price_history_end ON price_history (datetime(ends_at)) WHERE ends_at IS NOT NULL;
