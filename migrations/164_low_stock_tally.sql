-- 164_low_stock_tally: the low-stock card's badge counts what is below its
-- reorder level without reading it. Each item with a level keeps marks of
-- what it adds to the count, and a tally keeps their sums; the triggers
-- below write both in the statement that changes a balance, a level, an
-- item's tracking or its variants, so the count is exact in every
-- transaction. Reading every row below its level grew with those rows
-- (10,000 of them took 1.8 ms where the sale screen took 0.3 ms).
--
-- Marks of an item (item_id), per location it has rows at (location_id):
-- kind 0 for the item's own rows, kind 1 for each active variant's (owner
-- the variant): low = its rows there below the item's level, here = 1.
-- And once each (location_id ''): kind 2 for the item, kind 3 for each
-- active variant: low = 1 when it has no row anywhere (an item only when it
-- has no active variant either), here = 1 when it has one. Only items with
-- a reorder level above 0 whose stock is tracked have marks.
--
-- The list at a location L then counts, for items (kinds 0 and 2) and
-- variants (1 and 3) alike: the rows below their level at L, the ones with
-- no row anywhere, and, where it lists what is stocked only elsewhere, the
-- ones with rows somewhere but none at L: tally(L).low + tally('').low +
-- (tally('').here - tally(L).here). Every location: the sum of every low.

-- A variant's balances are found by the variant.
CREATE INDEX IF NOT EXISTS idx_inventory_variant ON inventory (variant_id, location_id) WHERE variant_id IS NOT NULL;

CREATE TABLE low_stock_marks (
    item_id TEXT NOT NULL,
    kind INTEGER NOT NULL,
    owner TEXT NOT NULL,
    location_id TEXT NOT NULL,
    low INTEGER NOT NULL,
    here INTEGER NOT NULL,
    PRIMARY KEY (item_id, kind, owner, location_id)
) WITHOUT ROWID;

CREATE TABLE low_stock_tally (
    kind INTEGER NOT NULL,
    location_id TEXT NOT NULL,
    low INTEGER NOT NULL,
    here INTEGER NOT NULL,
    PRIMARY KEY (kind, location_id)
) WITHOUT ROWID;

-- The marks of an item as its rows stand now (asked for by item_id: the
-- queries below find the item first, then its variants and balances).
CREATE VIEW low_stock_item_marks (item_id, kind, owner, location_id, low, here) AS
SELECT i.id, 0, i.id, inv.location_id, SUM(inv.quantity < i.reorder_level), 1
  FROM items i CROSS JOIN inventory inv ON inv.item_id = i.id
 WHERE i.reorder_level > 0 AND i.stock_untracked = 0
 GROUP BY i.id, inv.location_id
UNION ALL
SELECT i.id, 2, i.id, '',
       NOT EXISTS (SELECT 1 FROM inventory o WHERE o.item_id = i.id)
           AND NOT EXISTS (SELECT 1 FROM item_variants av WHERE av.item_id = i.id AND av.is_active = 1),
       EXISTS (SELECT 1 FROM inventory o WHERE o.item_id = i.id)
  FROM items i
 WHERE i.reorder_level > 0 AND i.stock_untracked = 0;

CREATE VIEW low_stock_variant_marks (item_id, kind, owner, location_id, low, here) AS
SELECT i.id, 1, v.id, inv.location_id, SUM(inv.quantity < i.reorder_level), 1
  FROM items i CROSS JOIN item_variants v ON v.item_id = i.id CROSS JOIN inventory inv ON inv.variant_id = v.id
 WHERE v.is_active = 1 AND i.reorder_level > 0 AND i.stock_untracked = 0
 GROUP BY i.id, v.id, inv.location_id
UNION ALL
SELECT i.id, 3, v.id, '',
       NOT EXISTS (SELECT 1 FROM inventory o WHERE o.variant_id = v.id),
       EXISTS (SELECT 1 FROM inventory o WHERE o.variant_id = v.id)
  FROM items i CROSS JOIN item_variants v ON v.item_id = i.id
 WHERE v.is_active = 1 AND i.reorder_level > 0 AND i.stock_untracked = 0;

CREATE TRIGGER trg_low_stock_marks_ins AFTER INSERT ON low_stock_marks
BEGIN
    INSERT INTO low_stock_tally (kind, location_id, low, here)
    VALUES (NEW.kind, NEW.location_id, NEW.low, NEW.here)
    ON CONFLICT (kind, location_id) DO UPDATE SET low = low + excluded.low, here = here + excluded.here;
END;

CREATE TRIGGER trg_low_stock_marks_del AFTER DELETE ON low_stock_marks
BEGIN
    UPDATE low_stock_tally SET low = low - OLD.low, here = here - OLD.here
     WHERE kind = OLD.kind AND location_id = OLD.location_id;
END;

-- An item whose marks may have changed: a row here has them written again
-- from its rows as they now stand (and goes at once).
CREATE TABLE low_stock_remarks (item_id TEXT NOT NULL);

CREATE TRIGGER trg_low_stock_remark AFTER INSERT ON low_stock_remarks
BEGIN
    DELETE FROM low_stock_marks WHERE item_id = NEW.item_id;
    INSERT INTO low_stock_marks (item_id, kind, owner, location_id, low, here)
    SELECT item_id, kind, owner, location_id, low, here FROM low_stock_item_marks
     WHERE item_id = NEW.item_id AND (low <> 0 OR here <> 0);
    INSERT INTO low_stock_marks (item_id, kind, owner, location_id, low, here)
    SELECT item_id, kind, owner, location_id, low, here FROM low_stock_variant_marks
     WHERE item_id = NEW.item_id AND (low <> 0 OR here <> 0);
    DELETE FROM low_stock_remarks WHERE rowid = NEW.rowid;
END;

-- A balance's item is the row's own, or its variant's. An item without a
-- level has no marks and gets none from a balance.
CREATE TRIGGER trg_low_stock_inventory_ins AFTER INSERT ON inventory
BEGIN
    INSERT INTO low_stock_remarks (item_id)
    SELECT i.id FROM items i
     WHERE i.id = COALESCE(NEW.item_id, (SELECT v.item_id FROM item_variants v WHERE v.id = NEW.variant_id))
       AND i.reorder_level > 0 AND i.stock_untracked = 0;
END;

CREATE TRIGGER trg_low_stock_inventory_del AFTER DELETE ON inventory
BEGIN
    INSERT INTO low_stock_remarks (item_id)
    SELECT i.id FROM items i
     WHERE i.id = COALESCE(OLD.item_id, (SELECT v.item_id FROM item_variants v WHERE v.id = OLD.variant_id))
       AND i.reorder_level > 0 AND i.stock_untracked = 0;
END;

CREATE TRIGGER trg_low_stock_inventory_upd AFTER UPDATE OF quantity, item_id, variant_id, location_id ON inventory
BEGIN
    INSERT INTO low_stock_remarks (item_id)
    SELECT i.id FROM items i
     WHERE i.id IN (COALESCE(NEW.item_id, (SELECT v.item_id FROM item_variants v WHERE v.id = NEW.variant_id)),
                    COALESCE(OLD.item_id, (SELECT v.item_id FROM item_variants v WHERE v.id = OLD.variant_id)))
       AND i.reorder_level > 0 AND i.stock_untracked = 0;
END;

-- An item's level, its tracking, the item itself (a new one may take an id
-- a removed one had).
CREATE TRIGGER trg_low_stock_items_ins AFTER INSERT ON items
WHEN (NEW.reorder_level > 0 AND NEW.stock_untracked = 0)
  OR EXISTS (SELECT 1 FROM low_stock_marks WHERE item_id = NEW.id)
BEGIN
    INSERT INTO low_stock_remarks (item_id) VALUES (NEW.id);
END;

CREATE TRIGGER trg_low_stock_items_upd AFTER UPDATE OF id, reorder_level, stock_untracked ON items
WHEN OLD.id IS NOT NEW.id OR OLD.reorder_level IS NOT NEW.reorder_level
  OR OLD.stock_untracked IS NOT NEW.stock_untracked
BEGIN
    INSERT INTO low_stock_remarks (item_id) SELECT OLD.id WHERE OLD.id IS NOT NEW.id;
    INSERT INTO low_stock_remarks (item_id) VALUES (NEW.id);
END;

CREATE TRIGGER trg_low_stock_items_del AFTER DELETE ON items
WHEN EXISTS (SELECT 1 FROM low_stock_marks WHERE item_id = OLD.id)
BEGIN
    INSERT INTO low_stock_remarks (item_id) VALUES (OLD.id);
END;

-- A variant counts while it is active, and decides whether its item stands
-- for itself. Its item has marks when it has a level (an item removed with
-- its variants may have left them).
CREATE TRIGGER trg_low_stock_variants_ins AFTER INSERT ON item_variants
BEGIN
    INSERT INTO low_stock_remarks (item_id)
    SELECT NEW.item_id
     WHERE EXISTS (SELECT 1 FROM items i WHERE i.id = NEW.item_id AND i.reorder_level > 0 AND i.stock_untracked = 0)
        OR EXISTS (SELECT 1 FROM low_stock_marks WHERE item_id = NEW.item_id);
END;

CREATE TRIGGER trg_low_stock_variants_del AFTER DELETE ON item_variants
BEGIN
    INSERT INTO low_stock_remarks (item_id)
    SELECT OLD.item_id
     WHERE EXISTS (SELECT 1 FROM items i WHERE i.id = OLD.item_id AND i.reorder_level > 0 AND i.stock_untracked = 0)
        OR EXISTS (SELECT 1 FROM low_stock_marks WHERE item_id = OLD.item_id);
END;

CREATE TRIGGER trg_low_stock_variants_upd AFTER UPDATE OF id, item_id, is_active ON item_variants
WHEN OLD.id IS NOT NEW.id OR OLD.item_id IS NOT NEW.item_id OR OLD.is_active IS NOT NEW.is_active
BEGIN
    INSERT INTO low_stock_remarks (item_id)
    SELECT OLD.item_id
     WHERE EXISTS (SELECT 1 FROM items i WHERE i.id = OLD.item_id AND i.reorder_level > 0 AND i.stock_untracked = 0)
        OR EXISTS (SELECT 1 FROM low_stock_marks WHERE item_id = OLD.item_id);
    INSERT INTO low_stock_remarks (item_id)
    SELECT NEW.item_id
     WHERE NEW.item_id IS NOT OLD.item_id
       AND (EXISTS (SELECT 1 FROM items i WHERE i.id = NEW.item_id AND i.reorder_level > 0 AND i.stock_untracked = 0)
            OR EXISTS (SELECT 1 FROM low_stock_marks WHERE item_id = NEW.item_id));
END;

-- The marks of what the till holds today.
INSERT INTO low_stock_remarks (item_id) SELECT id FROM items WHERE reorder_level > 0 AND stock_untracked = 0;
