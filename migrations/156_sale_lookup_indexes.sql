-- 156_sale_lookup_indexes: a refund, a void and another till's pushed return
-- ask the books for the rows of one sale. Three of those asks had no index to
-- answer them and read a whole table each time, a wait that grew with every
-- sale the till had made:
-- - where a sale line's stock came from (its first stock movement), read for
--   each line of a refunded sale;
-- - the vouchers a sale sold or topped up, read with every sale's details;
-- - the returns other tills made of a sale, in this till's copy of their
--   sales, found by the sale they return.

CREATE INDEX IF NOT EXISTS idx_stock_movements_sale_line ON stock_movements (sale_line_id) WHERE sale_line_id IS NOT NULL;
CREATE INDEX IF NOT EXISTS idx_voucher_tx_sale ON voucher_transactions (sale_id) WHERE sale_id IS NOT NULL;
CREATE INDEX IF NOT EXISTS idx_mirror_sale_links_original ON mirror_sale_links (original_sale_id);
