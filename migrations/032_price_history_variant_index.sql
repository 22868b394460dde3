-- 032_price_history_variant_index: the price in force of a variant is read
-- on every sale-screen load of an item with variants.

CREATE INDEX idx_price_history_variant ON price_history(variant_id, starts_at);
