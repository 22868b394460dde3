-- 015_voucher_payment_method: vouchers are a tender of their own, beside the
-- gift card.

INSERT OR IGNORE INTO payment_methods (id, name, type, is_active, sort_order) VALUES
    ('voucher', 'Voucher', 'voucher', 1, 4);
