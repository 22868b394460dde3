-- 157_kept_tender: the kept basket's payment under way, beside its lines: a
-- sale whose card payment was being asked, or whose outcome nobody learned,
-- when the till stopped comes back at the next start on the sale screen
-- with its attempt, its leg keys and its lock, so that the card is asked
-- again under the same keys and nothing else pays for the sale meanwhile.
-- JSON text; '' when no payment of the basket is open.
ALTER TABLE kept_basket ADD COLUMN tender TEXT NOT NULL DEFAULT '';
