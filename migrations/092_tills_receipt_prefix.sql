-- 092_tills_receipt_prefix: the receipt prefix the main till granted a till
-- ("T2-"); '' for tills enrolled before it existed.

ALTER TABLE tills ADD COLUMN receipt_prefix TEXT NOT NULL DEFAULT '';

CREATE TRIGGER trg_sync_admin_version_tills_prefix_upd AFTER UPDATE OF receipt_prefix ON tills
WHEN OLD.receipt_prefix IS NOT NEW.receipt_prefix
BEGIN
    UPDATE sync_admin_version SET generation = generation + 1 WHERE id = 1;
END;
