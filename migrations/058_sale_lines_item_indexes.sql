-- 058_sale_lines_item_indexes: whether an item or variant was ever sold is
-- asked per item, for clean-ups and sell rates.

CREATE INDEX idx_sale_lines_item ON sale_lines (item_id);

CREATE INDEX idx_sale_lines_variant ON sale_lines (variant_id);
