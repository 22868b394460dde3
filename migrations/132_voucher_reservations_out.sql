-- 132_voucher_reservations_out: the voucher amounts a till that follows a main
-- till asked the main till to reserve for a sale it is tendering. Each is
-- written before the request goes out and removed once the sale is stored
-- or the main till confirmed the release, so a reservation that a lost
-- answer, a failed tender or a crash left behind is released later from
-- here instead of stranding the customer's balance on the main till.

CREATE TABLE voucher_reservations_out (
    voucher_id TEXT NOT NULL,
    sale_id TEXT NOT NULL,
    amount_minor INTEGER NOT NULL,
    -- 'reserving' while the tender runs, 'release' once the tender gave up.
    state TEXT NOT NULL DEFAULT 'reserving' CHECK (state IN ('reserving', 'release')),
    created_at TEXT NOT NULL,
    PRIMARY KEY (voucher_id, sale_id)
);
