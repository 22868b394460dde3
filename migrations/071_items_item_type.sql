-- 071_items_item_type: "gift_voucher" items issue a voucher when sold;
-- everything else is "standard".

ALTER TABLE items ADD COLUMN item_type TEXT NOT NULL DEFAULT 'standard'
    CHECK (item_type IN ('standard', 'gift_voucher'));
