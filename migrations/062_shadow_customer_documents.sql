-- 062_shadow_customer_documents: whether a till that is not the shop's system
-- of record may produce documents the customer sees (receipts, reprints).
-- Portugal forbids it; an operator's save never changes the stored value.

ALTER TABLE country_settings ADD COLUMN shadow_customer_documents TEXT NOT NULL DEFAULT 'allowed'
    CHECK (shadow_customer_documents IN ('allowed', 'forbidden'));

UPDATE country_settings SET shadow_customer_documents = 'forbidden' WHERE code = 'PT';
