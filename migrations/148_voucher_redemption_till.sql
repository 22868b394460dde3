-- 147_voucher_redemption_till: which till a redemption was reserved for, on
-- the main till ('' for its own sales' redemptions and for reservations made
-- before this was kept). A till gives back on its own word only what it
-- reserved itself; any other release rests on a person's proof.
-- Re-runnable: a column already there is skipped by the runner.

ALTER TABLE voucher_transactions ADD COLUMN till_id TEXT NOT NULL DEFAULT '';
