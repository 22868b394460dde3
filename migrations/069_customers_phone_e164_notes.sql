-- 069_customers_phone_e164_notes: a customer's phone in E.164 form, for
-- caller look-up and import matching ("+" and digits; bare digits when the
-- number does not normalise; '' without a phone; NULL until computed), and
-- free-text notes.

ALTER TABLE customers ADD COLUMN phone_e164 TEXT;
ALTER TABLE customers ADD COLUMN notes TEXT;

CREATE INDEX idx_customers_phone_e164 ON customers (phone_e164);

-- A phone changed without its normalised form leaves NULL behind, so a
-- stale number never outlives the one it came from; the back-fill computes
-- it again.
CREATE TRIGGER trg_customers_phone_e164_reset AFTER UPDATE OF phone ON customers
WHEN NEW.phone IS NOT OLD.phone AND NEW.phone_e164 IS OLD.phone_e164
BEGIN
    UPDATE customers SET phone_e164 = NULL WHERE id = NEW.id;
END;
