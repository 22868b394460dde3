-- 158_card_charges: a tender's card or tap leg the provider charged is
-- approved with reason 'charged' and names its sale (sale_id) in the sale's
-- own transaction; one that still names none when the till starts again was
-- charged for a sale that was never stored (the till stopped between the
-- charge and the sale), and is owed back to its customer. The rows a start
-- looks for, and only those, are in this index.
CREATE INDEX idx_payment_attempts_charged ON payment_attempts (updated_at)
    WHERE state = 'approved' AND reason = 'charged' AND sale_id = '';
