-- 114_card_readers_transport: how a reader reaches the device that drives it,
-- and the provider's serial once a bind is authenticated. A reader driven
-- over Bluetooth was its own kind before; it is now the provider's kit over
-- that transport.
-- Re-runnable: a column already there is skipped by the runner.

ALTER TABLE card_readers ADD COLUMN transport TEXT NOT NULL DEFAULT 'internet';
ALTER TABLE card_readers ADD COLUMN device_serial TEXT;
ALTER TABLE card_readers ADD COLUMN bound_at TEXT;

UPDATE card_readers SET kind = 'sdk', transport = 'bluetooth' WHERE kind = 'bluetooth';
UPDATE card_readers SET transport = 'device_own' WHERE kind = 'tap_to_pay';
