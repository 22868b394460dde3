-- 094_sales_mirror: the sales copy every till keeps of the shop's sales and
-- day closes. On the main till a change log, written by triggers in the
-- transaction of each sale or close a copy must see, and the position each
-- following till has acknowledged; on every other till the copy tables and
-- its own cursor. The copy has no foreign key into the catalogue or staff,
-- so a copied row never fails on a row this till lacks.
-- Re-runnable: a till that applied this step while it was still empty runs
-- it again.

CREATE TABLE IF NOT EXISTS sales_mirror_log (
    seq            INTEGER PRIMARY KEY AUTOINCREMENT,
    op             TEXT NOT NULL,
    ref_id         TEXT NOT NULL,
    origin_till_id TEXT NOT NULL DEFAULT '',
    logged_at      TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%SZ', 'now'))
);
CREATE INDEX IF NOT EXISTS idx_sales_mirror_log_logged_at ON sales_mirror_log (logged_at);

CREATE TABLE IF NOT EXISTS sales_mirror_acks (
    till_id   TEXT PRIMARY KEY,
    epoch     TEXT NOT NULL,
    acked_seq INTEGER NOT NULL,
    acked_at  TEXT NOT NULL
);

-- Present only inside the transaction that adopts a copy into this till's
-- books: those sales reach the other tills by a full transfer, not the log.
CREATE TABLE IF NOT EXISTS sales_mirror_suppress (
    id INTEGER PRIMARY KEY
);

-- The gate of every log trigger: the copy is on for the shop, this till is
-- the main till, and this till's own switch is not off.
CREATE TRIGGER IF NOT EXISTS trg_sales_mirror_log_sale_ins AFTER INSERT ON sales
    WHEN NEW.status IN ('completed', 'voided')
     AND (SELECT value FROM settings WHERE key = 'sales_mirror.enabled') = '1'
     AND trim(COALESCE((SELECT value FROM settings WHERE key = 'sync.primary_url'), '')) = ''
     AND COALESCE((SELECT value FROM settings WHERE key = 'sync.sales_mirror_off'), '0') <> '1'
     AND NOT EXISTS (SELECT 1 FROM sales_mirror_suppress)
BEGIN
    INSERT INTO sales_mirror_log (op, ref_id, origin_till_id) VALUES ('sale', NEW.id, NEW.till_id);
END;

CREATE TRIGGER IF NOT EXISTS trg_sales_mirror_log_sale_upd AFTER UPDATE OF
    status, till_id, created_at, local_date, voided_at, voided_local_date, completed_at, total, customer_id, note,
    receipt_no ON sales
    WHEN NEW.status IN ('completed', 'voided')
     AND (SELECT value FROM settings WHERE key = 'sales_mirror.enabled') = '1'
     AND (OLD.status IS NOT NEW.status OR OLD.till_id IS NOT NEW.till_id OR OLD.created_at IS NOT NEW.created_at
          OR OLD.local_date IS NOT NEW.local_date OR OLD.voided_at IS NOT NEW.voided_at
          OR OLD.voided_local_date IS NOT NEW.voided_local_date OR OLD.completed_at IS NOT NEW.completed_at
          OR OLD.total IS NOT NEW.total OR OLD.customer_id IS NOT NEW.customer_id OR OLD.note IS NOT NEW.note
          OR OLD.receipt_no IS NOT NEW.receipt_no)
     AND trim(COALESCE((SELECT value FROM settings WHERE key = 'sync.primary_url'), '')) = ''
     AND COALESCE((SELECT value FROM settings WHERE key = 'sync.sales_mirror_off'), '0') <> '1'
     AND NOT EXISTS (SELECT 1 FROM sales_mirror_suppress)
BEGIN
    INSERT INTO sales_mirror_log (op, ref_id, origin_till_id) VALUES ('sale', NEW.id, NEW.till_id);
END;

CREATE TRIGGER IF NOT EXISTS trg_sales_mirror_log_close_ins AFTER INSERT ON report_archive
    WHEN (SELECT value FROM settings WHERE key = 'sales_mirror.enabled') = '1'
     AND trim(COALESCE((SELECT value FROM settings WHERE key = 'sync.primary_url'), '')) = ''
     AND COALESCE((SELECT value FROM settings WHERE key = 'sync.sales_mirror_off'), '0') <> '1'
BEGIN
    INSERT INTO sales_mirror_log (op, ref_id, origin_till_id) VALUES ('close', NEW.id, '');
END;

-- A till that leaves the roster holds nothing back any more.
CREATE TRIGGER IF NOT EXISTS trg_sales_mirror_acks_till_del AFTER DELETE ON tills
BEGIN
    DELETE FROM sales_mirror_acks WHERE till_id = OLD.id;
END;

CREATE TABLE IF NOT EXISTS mirror_sales (
    id                          TEXT PRIMARY KEY,
    src_seq                     INTEGER NOT NULL,
    epoch                       TEXT NOT NULL,
    origin_till_id              TEXT NOT NULL,
    origin_till_name            TEXT NOT NULL DEFAULT '',
    receipt_no                  TEXT NOT NULL,
    display_no                  TEXT,
    status                      TEXT NOT NULL,
    sale_type                   TEXT NOT NULL,
    tender_type                 TEXT NOT NULL,
    order_type                  TEXT NOT NULL DEFAULT '',
    register_id                 TEXT,
    cashier_id                  TEXT,
    customer_id                 TEXT,
    table_id                    TEXT,
    currency                    TEXT NOT NULL,
    subtotal                    INTEGER NOT NULL,
    discount_total              INTEGER NOT NULL,
    tax_total                   INTEGER NOT NULL,
    total                       INTEGER NOT NULL,
    rounding                    INTEGER NOT NULL,
    service_charge_amount       INTEGER NOT NULL,
    service_charge_tax_basis_bp INTEGER NOT NULL,
    voucher_issue_total         INTEGER NOT NULL,
    note                        TEXT,
    offline                     INTEGER NOT NULL,
    created_at                  TEXT NOT NULL,
    completed_at                TEXT,
    voided_at                   TEXT,
    local_date                  TEXT NOT NULL,
    voided_local_date           TEXT,
    received_at                 TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_mirror_sales_local_date ON mirror_sales (local_date);
CREATE INDEX IF NOT EXISTS idx_mirror_sales_origin_created ON mirror_sales (origin_till_id, created_at);
CREATE INDEX IF NOT EXISTS idx_mirror_sales_receipt ON mirror_sales (receipt_no);

CREATE TABLE IF NOT EXISTS mirror_sale_lines (
    id                TEXT PRIMARY KEY,
    sale_id           TEXT NOT NULL REFERENCES mirror_sales (id) ON DELETE CASCADE,
    line_no           INTEGER NOT NULL,
    item_id           TEXT,
    variant_id        TEXT,
    name_snapshot     TEXT NOT NULL,
    sku_snapshot      TEXT,
    barcode_snapshot  TEXT,
    quantity          REAL NOT NULL,
    unit_price        INTEGER NOT NULL,
    line_discount     INTEGER NOT NULL,
    tax_rate_bp       INTEGER NOT NULL,
    tax_amount        INTEGER NOT NULL,
    total_before_tax  INTEGER NOT NULL,
    total_after_tax   INTEGER NOT NULL,
    order_type        TEXT NOT NULL DEFAULT '',
    refund_of_line_id TEXT
);
CREATE INDEX IF NOT EXISTS idx_mirror_sale_lines_sale ON mirror_sale_lines (sale_id);

CREATE TABLE IF NOT EXISTS mirror_sale_line_modifiers (
    id                   TEXT PRIMARY KEY,
    sale_line_id         TEXT NOT NULL REFERENCES mirror_sale_lines (id) ON DELETE CASCADE,
    group_id             TEXT,
    option_id            TEXT,
    group_name_snapshot  TEXT NOT NULL,
    option_name_snapshot TEXT NOT NULL,
    price_delta_minor    INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_mirror_sale_line_modifiers_line ON mirror_sale_line_modifiers (sale_line_id);

CREATE TABLE IF NOT EXISTS mirror_payments (
    id            TEXT PRIMARY KEY,
    sale_id       TEXT NOT NULL REFERENCES mirror_sales (id) ON DELETE CASCADE,
    method_id     TEXT NOT NULL,
    amount        INTEGER NOT NULL,
    currency      TEXT NOT NULL,
    change_given  INTEGER NOT NULL,
    tip_amount    INTEGER NOT NULL,
    tip_recipient TEXT NOT NULL DEFAULT 'employee',
    paid_at       TEXT NOT NULL,
    local_date    TEXT NOT NULL DEFAULT '',
    voucher_id    TEXT,
    reference     TEXT,
    masked_pan    TEXT,
    auth_code     TEXT,
    terminal_id   TEXT,
    trace_id      TEXT
);
CREATE INDEX IF NOT EXISTS idx_mirror_payments_sale ON mirror_payments (sale_id);

CREATE TABLE IF NOT EXISTS mirror_sale_charges (
    sale_id      TEXT NOT NULL REFERENCES mirror_sales (id) ON DELETE CASCADE,
    seq          INTEGER NOT NULL,
    key          TEXT NOT NULL,
    label        TEXT NOT NULL DEFAULT '',
    amount_minor INTEGER NOT NULL,
    tax_basis_bp INTEGER NOT NULL DEFAULT 0,
    base         TEXT NOT NULL DEFAULT 'net_lines',
    PRIMARY KEY (sale_id, seq)
);

CREATE TABLE IF NOT EXISTS mirror_sale_discounts (
    id      TEXT PRIMARY KEY,
    sale_id TEXT NOT NULL REFERENCES mirror_sales (id) ON DELETE CASCADE,
    line_id TEXT,
    type    TEXT NOT NULL,
    value   INTEGER NOT NULL,
    amount  INTEGER NOT NULL,
    reason  TEXT
);
CREATE INDEX IF NOT EXISTS idx_mirror_sale_discounts_sale ON mirror_sale_discounts (sale_id);

CREATE TABLE IF NOT EXISTS mirror_sale_links (
    id               TEXT PRIMARY KEY,
    sale_id          TEXT NOT NULL REFERENCES mirror_sales (id) ON DELETE CASCADE,
    original_sale_id TEXT NOT NULL,
    reason           TEXT
);
CREATE INDEX IF NOT EXISTS idx_mirror_sale_links_sale ON mirror_sale_links (sale_id);

CREATE TABLE IF NOT EXISTS mirror_closes (
    origin_till_id   TEXT NOT NULL,
    kind             TEXT NOT NULL,
    period           TEXT NOT NULL,
    src_id           TEXT NOT NULL,
    origin_till_name TEXT NOT NULL DEFAULT '',
    z_number         INTEGER,
    prev_z_number    INTEGER,
    prev_closed_at   TEXT,
    first_receipt    TEXT,
    last_receipt     TEXT,
    content_json     TEXT NOT NULL,
    created_at       TEXT NOT NULL,
    src_seq          INTEGER NOT NULL,
    epoch            TEXT NOT NULL,
    received_at      TEXT NOT NULL,
    PRIMARY KEY (origin_till_id, kind, period)
);
CREATE INDEX IF NOT EXISTS idx_mirror_closes_created ON mirror_closes (created_at);

-- The main till's completion time of this till's own sales, read at promotion.
CREATE TABLE IF NOT EXISTS mirror_sale_arrivals (
    id           TEXT PRIMARY KEY,
    completed_at TEXT NOT NULL,
    local_date   TEXT NOT NULL DEFAULT ''
);

CREATE TABLE IF NOT EXISTS mirror_state (
    key   TEXT PRIMARY KEY,
    value TEXT NOT NULL
);
