-- 047_sell_screen_version_catalog: the rest of the catalogue the grid shows
-- (codes, variants, pictures, categories, prices and the modifier groups
-- behind a tile's modifier badge) moves the sale screen's counter too.

CREATE TRIGGER trg_sell_screen_version_item_barcodes_ins AFTER INSERT ON item_barcodes
BEGIN
    UPDATE sell_screen_version SET generation = generation + 1 WHERE id = 1;
END;

CREATE TRIGGER trg_sell_screen_version_item_barcodes_upd AFTER UPDATE ON item_barcodes
BEGIN
    UPDATE sell_screen_version SET generation = generation + 1 WHERE id = 1;
END;

CREATE TRIGGER trg_sell_screen_version_item_barcodes_del AFTER DELETE ON item_barcodes
BEGIN
    UPDATE sell_screen_version SET generation = generation + 1 WHERE id = 1;
END;

CREATE TRIGGER trg_sell_screen_version_variant_barcodes_ins AFTER INSERT ON variant_barcodes
BEGIN
    UPDATE sell_screen_version SET generation = generation + 1 WHERE id = 1;
END;

CREATE TRIGGER trg_sell_screen_version_variant_barcodes_upd AFTER UPDATE ON variant_barcodes
BEGIN
    UPDATE sell_screen_version SET generation = generation + 1 WHERE id = 1;
END;

CREATE TRIGGER trg_sell_screen_version_variant_barcodes_del AFTER DELETE ON variant_barcodes
BEGIN
    UPDATE sell_screen_version SET generation = generation + 1 WHERE id = 1;
END;

CREATE TRIGGER trg_sell_screen_version_item_variants_ins AFTER INSERT ON item_variants
BEGIN
    UPDATE sell_screen_version SET generation = generation + 1 WHERE id = 1;
END;

CREATE TRIGGER trg_sell_screen_version_item_variants_upd AFTER UPDATE ON item_variants
BEGIN
    UPDATE sell_screen_version SET generation = generation + 1 WHERE id = 1;
END;

CREATE TRIGGER trg_sell_screen_version_item_variants_del AFTER DELETE ON item_variants
BEGIN
    UPDATE sell_screen_version SET generation = generation + 1 WHERE id = 1;
END;

CREATE TRIGGER trg_sell_screen_version_item_images_ins AFTER INSERT ON item_images
BEGIN
    UPDATE sell_screen_version SET generation = generation + 1 WHERE id = 1;
END;

CREATE TRIGGER trg_sell_screen_version_item_images_upd AFTER UPDATE ON item_images
BEGIN
    UPDATE sell_screen_version SET generation = generation + 1 WHERE id = 1;
END;

CREATE TRIGGER trg_sell_screen_version_item_images_del AFTER DELETE ON item_images
BEGIN
    UPDATE sell_screen_version SET generation = generation + 1 WHERE id = 1;
END;

CREATE TRIGGER trg_sell_screen_version_categories_ins AFTER INSERT ON categories
BEGIN
    UPDATE sell_screen_version SET generation = generation + 1 WHERE id = 1;
END;

CREATE TRIGGER trg_sell_screen_version_categories_upd AFTER UPDATE ON categories
BEGIN
    UPDATE sell_screen_version SET generation = generation + 1 WHERE id = 1;
END;

CREATE TRIGGER trg_sell_screen_version_categories_del AFTER DELETE ON categories
BEGIN
    UPDATE sell_screen_version SET generation = generation + 1 WHERE id = 1;
END;

CREATE TRIGGER trg_sell_screen_version_price_history_ins AFTER INSERT ON price_history
BEGIN
    UPDATE sell_screen_version SET generation = generation + 1 WHERE id = 1;
END;

CREATE TRIGGER trg_sell_screen_version_price_history_upd AFTER UPDATE ON price_history
BEGIN
    UPDATE sell_screen_version SET generation = generation + 1 WHERE id = 1;
END;

CREATE TRIGGER trg_sell_screen_version_price_history_del AFTER DELETE ON price_history
BEGIN
    UPDATE sell_screen_version SET generation = generation + 1 WHERE id = 1;
END;

-- The modifier badge: groups and the links that reach items. Options do not
-- show on the grid.

CREATE TRIGGER trg_sell_screen_version_item_modifier_groups_ins AFTER INSERT ON item_modifier_groups
BEGIN
    UPDATE sell_screen_version SET generation = generation + 1 WHERE id = 1;
END;

CREATE TRIGGER trg_sell_screen_version_item_modifier_groups_upd AFTER UPDATE ON item_modifier_groups
BEGIN
    UPDATE sell_screen_version SET generation = generation + 1 WHERE id = 1;
END;

CREATE TRIGGER trg_sell_screen_version_item_modifier_groups_del AFTER DELETE ON item_modifier_groups
BEGIN
    UPDATE sell_screen_version SET generation = generation + 1 WHERE id = 1;
END;

CREATE TRIGGER trg_sell_screen_version_item_modifier_group_links_ins AFTER INSERT ON item_modifier_group_links
BEGIN
    UPDATE sell_screen_version SET generation = generation + 1 WHERE id = 1;
END;

CREATE TRIGGER trg_sell_screen_version_item_modifier_group_links_upd AFTER UPDATE ON item_modifier_group_links
BEGIN
    UPDATE sell_screen_version SET generation = generation + 1 WHERE id = 1;
END;

CREATE TRIGGER trg_sell_screen_version_item_modifier_group_links_del AFTER DELETE ON item_modifier_group_links
BEGIN
    UPDATE sell_screen_version SET generation = generation + 1 WHERE id = 1;
END;

CREATE TRIGGER trg_sell_screen_version_category_modifier_group_links_ins AFTER INSERT ON category_modifier_group_links
BEGIN
    UPDATE sell_screen_version SET generation = generation + 1 WHERE id = 1;
END;

CREATE TRIGGER trg_sell_screen_version_category_modifier_group_links_upd AFTER UPDATE ON category_modifier_group_links
BEGIN
    UPDATE sell_screen_version SET generation = generation + 1 WHERE id = 1;
END;

CREATE TRIGGER trg_sell_screen_version_category_modifier_group_links_del AFTER DELETE ON category_modifier_group_links
BEGIN
    UPDATE sell_screen_version SET generation = generation + 1 WHERE id = 1;
END;

CREATE TRIGGER trg_sell_screen_version_item_modifier_group_opt_outs_ins AFTER INSERT ON item_modifier_group_opt_outs
BEGIN
    UPDATE sell_screen_version SET generation = generation + 1 WHERE id = 1;
END;

CREATE TRIGGER trg_sell_screen_version_item_modifier_group_opt_outs_upd AFTER UPDATE ON item_modifier_group_opt_outs
BEGIN
    UPDATE sell_screen_version SET generation = generation + 1 WHERE id = 1;
END;

CREATE TRIGGER trg_sell_screen_version_item_modifier_group_opt_outs_del AFTER DELETE ON item_modifier_group_opt_outs
BEGIN
    UPDATE sell_screen_version SET generation = generation + 1 WHERE id = 1;
END;
