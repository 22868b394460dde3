-- 064_no_sale_events: drawer openings without a sale.
--
-- The least of the table, as far as the register store reads it: a register
-- named here is kept. The events store gives it the rest of its columns.

CREATE TABLE no_sale_events (
    register_id TEXT
);
