-- 135_copy_counts_held_version: two numbers kept by triggers in the
-- transaction that changes their rows.
--
-- The number of rows of the sales copy's three big tables, so the copy's size
-- for its budget is read without counting a million rows each time. Deletes
-- by cascade fire the delete triggers too.

CREATE TABLE mirror_copy_counts (
    name TEXT PRIMARY KEY,
    n    INTEGER NOT NULL
) WITHOUT ROWID;

INSERT INTO mirror_copy_counts (name, n)
SELECT 'sales', COUNT(*) FROM mirror_sales
UNION ALL SELECT 'lines', COUNT(*) FROM mirror_sale_lines
UNION ALL SELECT 'payments', COUNT(*) FROM mirror_payments;

CREATE TRIGGER trg_mirror_copy_counts_sale_ins AFTER INSERT ON mirror_sales
BEGIN
    UPDATE mirror_copy_counts SET n = n + 1 WHERE name = 'sales';
END;

CREATE TRIGGER trg_mirror_copy_counts_sale_del AFTER DELETE ON mirror_sales
BEGIN
    UPDATE mirror_copy_counts SET n = n - 1 WHERE name = 'sales';
END;

CREATE TRIGGER trg_mirror_copy_counts_line_ins AFTER INSERT ON mirror_sale_lines
BEGIN
    UPDATE mirror_copy_counts SET n = n + 1 WHERE name = 'lines';
END;

CREATE TRIGGER trg_mirror_copy_counts_line_del AFTER DELETE ON mirror_sale_lines
BEGIN
    UPDATE mirror_copy_counts SET n = n - 1 WHERE name = 'lines';
END;

CREATE TRIGGER trg_mirror_copy_counts_payment_ins AFTER INSERT ON mirror_payments
BEGIN
    UPDATE mirror_copy_counts SET n = n + 1 WHERE name = 'payments';
END;

CREATE TRIGGER trg_mirror_copy_counts_payment_del AFTER DELETE ON mirror_payments
BEGIN
    UPDATE mirror_copy_counts SET n = n - 1 WHERE name = 'payments';
END;

-- The held sales' change count: every write to held_sales moves it on, so
-- the shop's list, which every till reads at every refresh, is written out
-- again only after a change.
CREATE TABLE held_sales_version (
    id INTEGER PRIMARY KEY CHECK (id = 1),
    n  INTEGER NOT NULL
);
INSERT INTO held_sales_version (id, n) VALUES (1, 0);

CREATE TRIGGER trg_held_sales_version_ins AFTER INSERT ON held_sales
BEGIN
    UPDATE held_sales_version SET n = n + 1;
END;

CREATE TRIGGER trg_held_sales_version_upd AFTER UPDATE ON held_sales
BEGIN
    UPDATE held_sales_version SET n = n + 1;
END;

CREATE TRIGGER trg_held_sales_version_del AFTER DELETE ON held_sales
BEGIN
    UPDATE held_sales_version SET n = n + 1;
END;
