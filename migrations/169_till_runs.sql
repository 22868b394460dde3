-- 169_till_runs: the till's runs are numbered by the database, not by its
-- clock: every start raises n by one, and every write of a payment attempt
-- notes the run it happened in (run), so a start tells what the runs before
-- it left open (pending, or charged without a sale) from what it does itself
-- by that number alone, however its clock stands (one without a battery
-- after a power cut, before network time, runs behind the last run's
-- attempts). Attempts written before the numbering count as run 0, before
-- the first numbered start. The start's look for charges without a sale
-- reads them by run.
CREATE TABLE till_runs (
    id INTEGER PRIMARY KEY CHECK (id = 1),
    n INTEGER NOT NULL
);
INSERT INTO till_runs (id, n) VALUES (1, 0);

ALTER TABLE payment_attempts ADD COLUMN run INTEGER NOT NULL DEFAULT 0;

DROP INDEX idx_payment_attempts_charged;
CREATE INDEX idx_payment_attempts_charged ON payment_attempts (run)
    WHERE state = 'approved' AND reason = 'charged' AND sale_id = '';
