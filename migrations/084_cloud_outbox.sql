-- 084_cloud_outbox: while the cloud masters the catalogue, every local edit
-- of an item (with its item barcodes), a category or a tax code on the main
-- till leaves an open mark in the same transaction, so no edit can commit
-- without reaching the cloud later. Repeated edits before an upload share one
-- open mark; a sealed mark (in flight) is never reopened. The marks are
-- written only while the catalogue mode is "cloud" or "adopting", this till
-- follows no main till, and the suppress row is absent (the cloud's own rows
-- being applied). The link bases of cloud_links come with that table.

CREATE TABLE cloud_outbox (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    entity TEXT NOT NULL,
    local_id TEXT NOT NULL,
    created_at TEXT NOT NULL,
    change_id TEXT,
    body TEXT,
    sealed_at TEXT,
    seal_seq INTEGER
);

CREATE UNIQUE INDEX ux_cloud_outbox_open ON cloud_outbox(entity, local_id) WHERE sealed_at IS NULL;
CREATE INDEX idx_cloud_outbox_local ON cloud_outbox(entity, local_id);
CREATE INDEX idx_cloud_outbox_seal ON cloud_outbox(seal_seq);

CREATE TABLE cloud_outbox_suppress (
    one INTEGER PRIMARY KEY CHECK (one = 1)
);

CREATE TRIGGER trg_cloud_outbox_items_ins AFTER INSERT ON items
WHEN (SELECT value FROM settings WHERE key = 'entitlement.catalog_master') IN ('cloud', 'adopting')
    AND TRIM(COALESCE((SELECT value FROM settings WHERE key = 'sync.primary_url'), ''), char(32, 9, 10, 11, 12, 13)) = ''
    AND NOT EXISTS (SELECT 1 FROM cloud_outbox_suppress)
BEGIN
    INSERT INTO cloud_outbox (entity, local_id, created_at)
    SELECT 'item', NEW.id, strftime('%Y-%m-%dT%H:%M:%SZ', 'now')
    WHERE NOT EXISTS (SELECT 1 FROM cloud_outbox WHERE entity = 'item' AND local_id = NEW.id AND sealed_at IS NULL);
END;

CREATE TRIGGER trg_cloud_outbox_items_upd AFTER UPDATE OF name, description, sku, base_price, category_id, tax_code_id, is_active ON items
WHEN (SELECT value FROM settings WHERE key = 'entitlement.catalog_master') IN ('cloud', 'adopting')
    AND TRIM(COALESCE((SELECT value FROM settings WHERE key = 'sync.primary_url'), ''), char(32, 9, 10, 11, 12, 13)) = ''
    AND NOT EXISTS (SELECT 1 FROM cloud_outbox_suppress)
BEGIN
    INSERT INTO cloud_outbox (entity, local_id, created_at)
    SELECT 'item', NEW.id, strftime('%Y-%m-%dT%H:%M:%SZ', 'now')
    WHERE NOT EXISTS (SELECT 1 FROM cloud_outbox WHERE entity = 'item' AND local_id = NEW.id AND sealed_at IS NULL);
END;

CREATE TRIGGER trg_cloud_outbox_items_del AFTER DELETE ON items
WHEN (SELECT value FROM settings WHERE key = 'entitlement.catalog_master') IN ('cloud', 'adopting')
    AND TRIM(COALESCE((SELECT value FROM settings WHERE key = 'sync.primary_url'), ''), char(32, 9, 10, 11, 12, 13)) = ''
    AND NOT EXISTS (SELECT 1 FROM cloud_outbox_suppress)
BEGIN
    INSERT INTO cloud_outbox (entity, local_id, created_at)
    SELECT 'item', OLD.id, strftime('%Y-%m-%dT%H:%M:%SZ', 'now')
    WHERE NOT EXISTS (SELECT 1 FROM cloud_outbox WHERE entity = 'item' AND local_id = OLD.id AND sealed_at IS NULL);
END;

CREATE TRIGGER trg_cloud_outbox_item_barcodes_ins AFTER INSERT ON item_barcodes
WHEN (SELECT value FROM settings WHERE key = 'entitlement.catalog_master') IN ('cloud', 'adopting')
    AND TRIM(COALESCE((SELECT value FROM settings WHERE key = 'sync.primary_url'), ''), char(32, 9, 10, 11, 12, 13)) = ''
    AND NOT EXISTS (SELECT 1 FROM cloud_outbox_suppress)
BEGIN
    INSERT INTO cloud_outbox (entity, local_id, created_at)
    SELECT 'item', NEW.item_id, strftime('%Y-%m-%dT%H:%M:%SZ', 'now')
    WHERE NOT EXISTS (SELECT 1 FROM cloud_outbox WHERE entity = 'item' AND local_id = NEW.item_id AND sealed_at IS NULL);
END;

CREATE TRIGGER trg_cloud_outbox_item_barcodes_upd AFTER UPDATE OF barcode, item_id, is_primary ON item_barcodes
WHEN (SELECT value FROM settings WHERE key = 'entitlement.catalog_master') IN ('cloud', 'adopting')
    AND TRIM(COALESCE((SELECT value FROM settings WHERE key = 'sync.primary_url'), ''), char(32, 9, 10, 11, 12, 13)) = ''
    AND NOT EXISTS (SELECT 1 FROM cloud_outbox_suppress)
BEGIN
    INSERT INTO cloud_outbox (entity, local_id, created_at)
    SELECT 'item', NEW.item_id, strftime('%Y-%m-%dT%H:%M:%SZ', 'now')
    WHERE NOT EXISTS (SELECT 1 FROM cloud_outbox WHERE entity = 'item' AND local_id = NEW.item_id AND sealed_at IS NULL);
    INSERT INTO cloud_outbox (entity, local_id, created_at)
    SELECT 'item', OLD.item_id, strftime('%Y-%m-%dT%H:%M:%SZ', 'now')
    WHERE OLD.item_id <> NEW.item_id
      AND NOT EXISTS (SELECT 1 FROM cloud_outbox WHERE entity = 'item' AND local_id = OLD.item_id AND sealed_at IS NULL);
END;

CREATE TRIGGER trg_cloud_outbox_item_barcodes_del AFTER DELETE ON item_barcodes
WHEN (SELECT value FROM settings WHERE key = 'entitlement.catalog_master') IN ('cloud', 'adopting')
    AND TRIM(COALESCE((SELECT value FROM settings WHERE key = 'sync.primary_url'), ''), char(32, 9, 10, 11, 12, 13)) = ''
    AND NOT EXISTS (SELECT 1 FROM cloud_outbox_suppress)
BEGIN
    INSERT INTO cloud_outbox (entity, local_id, created_at)
    SELECT 'item', OLD.item_id, strftime('%Y-%m-%dT%H:%M:%SZ', 'now')
    WHERE NOT EXISTS (SELECT 1 FROM cloud_outbox WHERE entity = 'item' AND local_id = OLD.item_id AND sealed_at IS NULL);
END;

CREATE TRIGGER trg_cloud_outbox_categories_ins AFTER INSERT ON categories
WHEN (SELECT value FROM settings WHERE key = 'entitlement.catalog_master') IN ('cloud', 'adopting')
    AND TRIM(COALESCE((SELECT value FROM settings WHERE key = 'sync.primary_url'), ''), char(32, 9, 10, 11, 12, 13)) = ''
    AND NOT EXISTS (SELECT 1 FROM cloud_outbox_suppress)
BEGIN
    INSERT INTO cloud_outbox (entity, local_id, created_at)
    SELECT 'category', NEW.id, strftime('%Y-%m-%dT%H:%M:%SZ', 'now')
    WHERE NOT EXISTS (SELECT 1 FROM cloud_outbox WHERE entity = 'category' AND local_id = NEW.id AND sealed_at IS NULL);
END;

CREATE TRIGGER trg_cloud_outbox_categories_upd AFTER UPDATE OF name, parent_id, sort_order, is_active ON categories
WHEN (SELECT value FROM settings WHERE key = 'entitlement.catalog_master') IN ('cloud', 'adopting')
    AND TRIM(COALESCE((SELECT value FROM settings WHERE key = 'sync.primary_url'), ''), char(32, 9, 10, 11, 12, 13)) = ''
    AND NOT EXISTS (SELECT 1 FROM cloud_outbox_suppress)
BEGIN
    INSERT INTO cloud_outbox (entity, local_id, created_at)
    SELECT 'category', NEW.id, strftime('%Y-%m-%dT%H:%M:%SZ', 'now')
    WHERE NOT EXISTS (SELECT 1 FROM cloud_outbox WHERE entity = 'category' AND local_id = NEW.id AND sealed_at IS NULL);
END;

CREATE TRIGGER trg_cloud_outbox_categories_del AFTER DELETE ON categories
WHEN (SELECT value FROM settings WHERE key = 'entitlement.catalog_master') IN ('cloud', 'adopting')
    AND TRIM(COALESCE((SELECT value FROM settings WHERE key = 'sync.primary_url'), ''), char(32, 9, 10, 11, 12, 13)) = ''
    AND NOT EXISTS (SELECT 1 FROM cloud_outbox_suppress)
BEGIN
    INSERT INTO cloud_outbox (entity, local_id, created_at)
    SELECT 'category', OLD.id, strftime('%Y-%m-%dT%H:%M:%SZ', 'now')
    WHERE NOT EXISTS (SELECT 1 FROM cloud_outbox WHERE entity = 'category' AND local_id = OLD.id AND sealed_at IS NULL);
END;

CREATE TRIGGER trg_cloud_outbox_tax_codes_ins AFTER INSERT ON tax_codes
WHEN (SELECT value FROM settings WHERE key = 'entitlement.catalog_master') IN ('cloud', 'adopting')
    AND TRIM(COALESCE((SELECT value FROM settings WHERE key = 'sync.primary_url'), ''), char(32, 9, 10, 11, 12, 13)) = ''
    AND NOT EXISTS (SELECT 1 FROM cloud_outbox_suppress)
BEGIN
    INSERT INTO cloud_outbox (entity, local_id, created_at)
    SELECT 'tax_code', NEW.id, strftime('%Y-%m-%dT%H:%M:%SZ', 'now')
    WHERE NOT EXISTS (SELECT 1 FROM cloud_outbox WHERE entity = 'tax_code' AND local_id = NEW.id AND sealed_at IS NULL);
END;

CREATE TRIGGER trg_cloud_outbox_tax_codes_upd AFTER UPDATE OF name, rate_basis_points, takeaway_rate_basis_points, is_active ON tax_codes
WHEN (SELECT value FROM settings WHERE key = 'entitlement.catalog_master') IN ('cloud', 'adopting')
    AND TRIM(COALESCE((SELECT value FROM settings WHERE key = 'sync.primary_url'), ''), char(32, 9, 10, 11, 12, 13)) = ''
    AND NOT EXISTS (SELECT 1 FROM cloud_outbox_suppress)
BEGIN
    INSERT INTO cloud_outbox (entity, local_id, created_at)
    SELECT 'tax_code', NEW.id, strftime('%Y-%m-%dT%H:%M:%SZ', 'now')
    WHERE NOT EXISTS (SELECT 1 FROM cloud_outbox WHERE entity = 'tax_code' AND local_id = NEW.id AND sealed_at IS NULL);
END;

CREATE TRIGGER trg_cloud_outbox_tax_codes_del AFTER DELETE ON tax_codes
WHEN (SELECT value FROM settings WHERE key = 'entitlement.catalog_master') IN ('cloud', 'adopting')
    AND TRIM(COALESCE((SELECT value FROM settings WHERE key = 'sync.primary_url'), ''), char(32, 9, 10, 11, 12, 13)) = ''
    AND NOT EXISTS (SELECT 1 FROM cloud_outbox_suppress)
BEGIN
    INSERT INTO cloud_outbox (entity, local_id, created_at)
    SELECT 'tax_code', OLD.id, strftime('%Y-%m-%dT%H:%M:%SZ', 'now')
    WHERE NOT EXISTS (SELECT 1 FROM cloud_outbox WHERE entity = 'tax_code' AND local_id = OLD.id AND sealed_at IS NULL);
END;
