-- 152_mirror_holds: the refund and void holds of each sale go with the sale
-- in the sales copy, so that a till promoted after its main till died holds
-- back what the other tills were giving back of a sale when it died. On the
-- main till a change of a sale's holds logs the sale again (behind the gate
-- of every log trigger); on a following till the copy keeps the holds of the
-- sales it copied and of its own sales, as the main till last sent them, one
-- hold a row in its wire form, until a promotion takes them into the books.

CREATE TRIGGER trg_sales_mirror_log_refund_hold_ins AFTER INSERT ON refund_holds
    WHEN EXISTS (SELECT 1 FROM sales WHERE id = NEW.original_sale_id AND status IN ('completed', 'voided'))
     AND (SELECT value FROM settings WHERE key = 'sales_mirror.enabled') = '1'
     AND trim(COALESCE((SELECT value FROM settings WHERE key = 'sync.primary_url'), '')) = ''
     AND COALESCE((SELECT value FROM settings WHERE key = 'sync.sales_mirror_off'), '0') <> '1'
     AND NOT EXISTS (SELECT 1 FROM sales_mirror_suppress)
BEGIN
    INSERT INTO sales_mirror_log (op, ref_id, origin_till_id)
        SELECT 'sale', id, till_id FROM sales WHERE id = NEW.original_sale_id;
END;

CREATE TRIGGER trg_sales_mirror_log_refund_hold_upd AFTER UPDATE ON refund_holds
    WHEN EXISTS (SELECT 1 FROM sales WHERE id = NEW.original_sale_id AND status IN ('completed', 'voided'))
     AND (SELECT value FROM settings WHERE key = 'sales_mirror.enabled') = '1'
     AND trim(COALESCE((SELECT value FROM settings WHERE key = 'sync.primary_url'), '')) = ''
     AND COALESCE((SELECT value FROM settings WHERE key = 'sync.sales_mirror_off'), '0') <> '1'
     AND NOT EXISTS (SELECT 1 FROM sales_mirror_suppress)
BEGIN
    INSERT INTO sales_mirror_log (op, ref_id, origin_till_id)
        SELECT 'sale', id, till_id FROM sales WHERE id = NEW.original_sale_id;
END;

CREATE TRIGGER trg_sales_mirror_log_refund_hold_del AFTER DELETE ON refund_holds
    WHEN EXISTS (SELECT 1 FROM sales WHERE id = OLD.original_sale_id AND status IN ('completed', 'voided'))
     AND (SELECT value FROM settings WHERE key = 'sales_mirror.enabled') = '1'
     AND trim(COALESCE((SELECT value FROM settings WHERE key = 'sync.primary_url'), '')) = ''
     AND COALESCE((SELECT value FROM settings WHERE key = 'sync.sales_mirror_off'), '0') <> '1'
     AND NOT EXISTS (SELECT 1 FROM sales_mirror_suppress)
BEGIN
    INSERT INTO sales_mirror_log (op, ref_id, origin_till_id)
        SELECT 'sale', id, till_id FROM sales WHERE id = OLD.original_sale_id;
END;

CREATE TRIGGER trg_sales_mirror_log_void_hold_ins AFTER INSERT ON void_holds
    WHEN EXISTS (SELECT 1 FROM sales WHERE id = NEW.sale_id AND status IN ('completed', 'voided'))
     AND (SELECT value FROM settings WHERE key = 'sales_mirror.enabled') = '1'
     AND trim(COALESCE((SELECT value FROM settings WHERE key = 'sync.primary_url'), '')) = ''
     AND COALESCE((SELECT value FROM settings WHERE key = 'sync.sales_mirror_off'), '0') <> '1'
     AND NOT EXISTS (SELECT 1 FROM sales_mirror_suppress)
BEGIN
    INSERT INTO sales_mirror_log (op, ref_id, origin_till_id) SELECT 'sale', id, till_id FROM sales WHERE id = NEW.sale_id;
END;

CREATE TRIGGER trg_sales_mirror_log_void_hold_del AFTER DELETE ON void_holds
    WHEN EXISTS (SELECT 1 FROM sales WHERE id = OLD.sale_id AND status IN ('completed', 'voided'))
     AND (SELECT value FROM settings WHERE key = 'sales_mirror.enabled') = '1'
     AND trim(COALESCE((SELECT value FROM settings WHERE key = 'sync.primary_url'), '')) = ''
     AND COALESCE((SELECT value FROM settings WHERE key = 'sync.sales_mirror_off'), '0') <> '1'
     AND NOT EXISTS (SELECT 1 FROM sales_mirror_suppress)
BEGIN
    INSERT INTO sales_mirror_log (op, ref_id, origin_till_id) SELECT 'sale', id, till_id FROM sales WHERE id = OLD.sale_id;
END;

-- ord: the hold's place among the sale's holds as the main till took them.
CREATE TABLE mirror_refund_holds (
    id        TEXT PRIMARY KEY,
    sale_id   TEXT NOT NULL,
    till_id   TEXT NOT NULL,
    ord       INTEGER NOT NULL,
    hold_json TEXT NOT NULL
);
CREATE INDEX idx_mirror_refund_holds_sale ON mirror_refund_holds (sale_id, ord);

CREATE TABLE mirror_void_holds (
    sale_id    TEXT PRIMARY KEY,
    till_id    TEXT NOT NULL,
    created_at TEXT NOT NULL
) WITHOUT ROWID;
