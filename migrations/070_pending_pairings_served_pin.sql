-- 070_pending_pairings_served_pin: the LAN TLS pin the main till served on the
-- connection that carried a pairing request; '' when it came over plain HTTP.

ALTER TABLE pending_pairings ADD COLUMN served_pin TEXT NOT NULL DEFAULT '';
