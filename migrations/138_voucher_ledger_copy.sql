-- 138_voucher_ledger_copy: on a till that follows a main till, the main till's
-- voucher ledger as it was last pulled. It is kept apart from this till's own
-- ledger, whose rows its reports count; a till promoted to main till takes
-- from it every movement its own ledger lacks, so each voucher keeps its
-- issue, its redemptions, its top-ups and its corrections.

CREATE TABLE voucher_ledger_copy (
    -- The order the main till wrote its rows in.
    seq           INTEGER PRIMARY KEY,
    id            TEXT NOT NULL UNIQUE,
    voucher_id    TEXT NOT NULL,
    sale_id       TEXT,
    type          TEXT NOT NULL,
    amount        INTEGER NOT NULL,
    created_at    TEXT NOT NULL,
    actor_user_id TEXT,
    reason        TEXT
);

CREATE INDEX idx_voucher_ledger_copy_voucher ON voucher_ledger_copy (voucher_id);

-- On the main till: a number that moves with every change of a voucher or of
-- the ledger, so the copy it hands the other tills is built again only when
-- something in it changed.
CREATE TABLE voucher_generation (
    id         INTEGER PRIMARY KEY CHECK (id = 1),
    generation INTEGER NOT NULL
);
INSERT INTO voucher_generation (id, generation) VALUES (1, 0);

CREATE TRIGGER trg_voucher_generation_ins AFTER INSERT ON vouchers
BEGIN
    UPDATE voucher_generation SET generation = generation + 1 WHERE id = 1;
END;
CREATE TRIGGER trg_voucher_generation_upd AFTER UPDATE ON vouchers
BEGIN
    UPDATE voucher_generation SET generation = generation + 1 WHERE id = 1;
END;
CREATE TRIGGER trg_voucher_generation_del AFTER DELETE ON vouchers
BEGIN
    UPDATE voucher_generation SET generation = generation + 1 WHERE id = 1;
END;
CREATE TRIGGER trg_voucher_ledger_generation_ins AFTER INSERT ON voucher_transactions
BEGIN
    UPDATE voucher_generation SET generation = generation + 1 WHERE id = 1;
END;
CREATE TRIGGER trg_voucher_ledger_generation_upd AFTER UPDATE ON voucher_transactions
BEGIN
    UPDATE voucher_generation SET generation = generation + 1 WHERE id = 1;
END;
CREATE TRIGGER trg_voucher_ledger_generation_del AFTER DELETE ON voucher_transactions
BEGIN
    UPDATE voucher_generation SET generation = generation + 1 WHERE id = 1;
END;
