-- 036_single_purpose_vouchers: a single-purpose voucher is taxed when it is
-- issued, at the rate recorded here; NULL keeps "no rate" apart from a real
-- rate of 0.

ALTER TABLE vouchers ADD COLUMN purpose TEXT NOT NULL DEFAULT 'multi_purpose'
    CHECK (purpose IN ('multi_purpose', 'single_purpose'));
ALTER TABLE vouchers ADD COLUMN issue_vat_rate_bp INTEGER;
