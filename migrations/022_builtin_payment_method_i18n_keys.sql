-- 022_builtin_payment_method_i18n_keys: the built-in tenders carry message
-- keys as names, which the screens translate. A shop's own renaming stays.

UPDATE payment_methods SET name = 'tender.cash' WHERE id = 'cash' AND name = 'Cash';

UPDATE payment_methods SET name = 'tender.card' WHERE id = 'card' AND name = 'Card';

UPDATE payment_methods SET name = 'tender.gift_card' WHERE id = 'gift' AND name = 'Gift Card';
