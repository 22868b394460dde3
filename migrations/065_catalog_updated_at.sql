-- 065_catalog_updated_at: when a category or variant row last changed, in the
-- database's UTC date-time text. A row inserted without one is stamped with
-- the current time; a row copied from the main till keeps the main till's.

ALTER TABLE categories ADD COLUMN updated_at TEXT NOT NULL DEFAULT '';
ALTER TABLE item_variants ADD COLUMN updated_at TEXT NOT NULL DEFAULT '';

UPDATE categories SET updated_at = datetime('now') WHERE updated_at = '';
UPDATE item_variants SET updated_at = datetime('now') WHERE updated_at = '';

CREATE TRIGGER trg_catalog_updated_at_categories_ins AFTER INSERT ON categories
WHEN NEW.updated_at = ''
BEGIN
    UPDATE categories SET updated_at = datetime('now') WHERE id = NEW.id;
END;

CREATE TRIGGER trg_catalog_updated_at_item_variants_ins AFTER INSERT ON item_variants
WHEN NEW.updated_at = ''
BEGIN
    UPDATE item_variants SET updated_at = datetime('now') WHERE id = NEW.id;
END;

CREATE TRIGGER trg_catalog_updated_at_shortcut_buttons_ins AFTER INSERT ON shortcut_buttons
WHEN NEW.updated_at = ''
BEGIN
    UPDATE shortcut_buttons SET updated_at = datetime('now') WHERE barcode = NEW.barcode;
END;
