-- 024_voucher_payment_method_i18n_key: the voucher tender's name becomes its
-- message key, like the other built-in tenders.

UPDATE payment_methods SET name = 'tender.voucher' WHERE id = 'voucher' AND name = 'Voucher';
