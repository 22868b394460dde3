-- 140_voucher_reservation_actor: who a till that follows a main till reserved
-- a voucher payment for. The main till takes a reservation and its release
-- only on that person's proof, so a release left for later is sent with the
-- proof of the person who reserved, once this till holds it again.
-- Re-runnable: a column already there is skipped by the runner.

ALTER TABLE voucher_reservations_out ADD COLUMN actor_id TEXT NOT NULL DEFAULT '';
