-- 002_refund_of_line_id: a return line names the line of the refunded sale
-- it gives back, so a later refund knows how much of each line is left.

ALTER TABLE sale_lines ADD COLUMN refund_of_line_id TEXT REFERENCES sale_lines (id);

CREATE INDEX idx_sale_lines_refund_of_line_id ON sale_lines (refund_of_line_id);

ALTER TABLE sale_lines_archive ADD COLUMN refund_of_line_id TEXT;
