-- 023_sync_admin_version: the generation counter of the shop-wide admin state.
--
-- Every insert, update and delete on an admin table adds one, so the main till
-- can tell whether the bundle it hands to its tills may have changed without
-- scanning the tables. Each admin table's owner adds its three triggers here.

CREATE TABLE sync_admin_version (
    id INTEGER PRIMARY KEY CHECK (id = 1),
    generation INTEGER NOT NULL DEFAULT 0
);

INSERT INTO sync_admin_version (id, generation) VALUES (1, 0);

-- ---------------------------------------------------------------------------
-- Catalogue: items, variants, their barcodes, categories and tax codes are
-- shop-wide data; every row written moves the counter.
-- ---------------------------------------------------------------------------

CREATE TRIGGER trg_sync_admin_version_items_ins AFTER INSERT ON items
BEGIN
    UPDATE sync_admin_version SET generation = generation + 1 WHERE id = 1;
END;

CREATE TRIGGER trg_sync_admin_version_items_upd AFTER UPDATE ON items
BEGIN
    UPDATE sync_admin_version SET generation = generation + 1 WHERE id = 1;
END;

CREATE TRIGGER trg_sync_admin_version_items_del AFTER DELETE ON items
BEGIN
    UPDATE sync_admin_version SET generation = generation + 1 WHERE id = 1;
END;

CREATE TRIGGER trg_sync_admin_version_item_variants_ins AFTER INSERT ON item_variants
BEGIN
    UPDATE sync_admin_version SET generation = generation + 1 WHERE id = 1;
END;

CREATE TRIGGER trg_sync_admin_version_item_variants_upd AFTER UPDATE ON item_variants
BEGIN
    UPDATE sync_admin_version SET generation = generation + 1 WHERE id = 1;
END;

CREATE TRIGGER trg_sync_admin_version_item_variants_del AFTER DELETE ON item_variants
BEGIN
    UPDATE sync_admin_version SET generation = generation + 1 WHERE id = 1;
END;

CREATE TRIGGER trg_sync_admin_version_item_barcodes_ins AFTER INSERT ON item_barcodes
BEGIN
    UPDATE sync_admin_version SET generation = generation + 1 WHERE id = 1;
END;

CREATE TRIGGER trg_sync_admin_version_item_barcodes_upd AFTER UPDATE ON item_barcodes
BEGIN
    UPDATE sync_admin_version SET generation = generation + 1 WHERE id = 1;
END;

CREATE TRIGGER trg_sync_admin_version_item_barcodes_del AFTER DELETE ON item_barcodes
BEGIN
    UPDATE sync_admin_version SET generation = generation + 1 WHERE id = 1;
END;

CREATE TRIGGER trg_sync_admin_version_variant_barcodes_ins AFTER INSERT ON variant_barcodes
BEGIN
    UPDATE sync_admin_version SET generation = generation + 1 WHERE id = 1;
END;

CREATE TRIGGER trg_sync_admin_version_variant_barcodes_upd AFTER UPDATE ON variant_barcodes
BEGIN
    UPDATE sync_admin_version SET generation = generation + 1 WHERE id = 1;
END;

CREATE TRIGGER trg_sync_admin_version_variant_barcodes_del AFTER DELETE ON variant_barcodes
BEGIN
    UPDATE sync_admin_version SET generation = generation + 1 WHERE id = 1;
END;

CREATE TRIGGER trg_sync_admin_version_categories_ins AFTER INSERT ON categories
BEGIN
    UPDATE sync_admin_version SET generation = generation + 1 WHERE id = 1;
END;

CREATE TRIGGER trg_sync_admin_version_categories_upd AFTER UPDATE ON categories
BEGIN
    UPDATE sync_admin_version SET generation = generation + 1 WHERE id = 1;
END;

CREATE TRIGGER trg_sync_admin_version_categories_del AFTER DELETE ON categories
BEGIN
    UPDATE sync_admin_version SET generation = generation + 1 WHERE id = 1;
END;

CREATE TRIGGER trg_sync_admin_version_tax_codes_ins AFTER INSERT ON tax_codes
BEGIN
    UPDATE sync_admin_version SET generation = generation + 1 WHERE id = 1;
END;

CREATE TRIGGER trg_sync_admin_version_tax_codes_upd AFTER UPDATE ON tax_codes
BEGIN
    UPDATE sync_admin_version SET generation = generation + 1 WHERE id = 1;
END;

CREATE TRIGGER trg_sync_admin_version_tax_codes_del AFTER DELETE ON tax_codes
BEGIN
    UPDATE sync_admin_version SET generation = generation + 1 WHERE id = 1;
END;

-- settings: every key moves the counter, per-till keys included.
CREATE TRIGGER trg_sync_admin_version_settings_ins AFTER INSERT ON settings
BEGIN
    UPDATE sync_admin_version SET generation = generation + 1 WHERE id = 1;
END;

CREATE TRIGGER trg_sync_admin_version_settings_upd AFTER UPDATE ON settings
BEGIN
    UPDATE sync_admin_version SET generation = generation + 1 WHERE id = 1;
END;

CREATE TRIGGER trg_sync_admin_version_settings_del AFTER DELETE ON settings
BEGIN
    UPDATE sync_admin_version SET generation = generation + 1 WHERE id = 1;
END;

-- ---------------------------------------------------------------------------
-- Identity and access: users, roles, permission actions and grants. Sessions
-- stay on their till and move nothing.
-- ---------------------------------------------------------------------------

CREATE TRIGGER trg_sync_admin_version_users_ins AFTER INSERT ON users
BEGIN
    UPDATE sync_admin_version SET generation = generation + 1 WHERE id = 1;
END;

CREATE TRIGGER trg_sync_admin_version_users_upd AFTER UPDATE ON users
BEGIN
    UPDATE sync_admin_version SET generation = generation + 1 WHERE id = 1;
END;

CREATE TRIGGER trg_sync_admin_version_users_del AFTER DELETE ON users
BEGIN
    UPDATE sync_admin_version SET generation = generation + 1 WHERE id = 1;
END;

CREATE TRIGGER trg_sync_admin_version_roles_ins AFTER INSERT ON roles
BEGIN
    UPDATE sync_admin_version SET generation = generation + 1 WHERE id = 1;
END;

CREATE TRIGGER trg_sync_admin_version_roles_upd AFTER UPDATE ON roles
BEGIN
    UPDATE sync_admin_version SET generation = generation + 1 WHERE id = 1;
END;

CREATE TRIGGER trg_sync_admin_version_roles_del AFTER DELETE ON roles
BEGIN
    UPDATE sync_admin_version SET generation = generation + 1 WHERE id = 1;
END;

CREATE TRIGGER trg_sync_admin_version_permission_actions_ins AFTER INSERT ON permission_actions
BEGIN
    UPDATE sync_admin_version SET generation = generation + 1 WHERE id = 1;
END;

CREATE TRIGGER trg_sync_admin_version_permission_actions_upd AFTER UPDATE ON permission_actions
BEGIN
    UPDATE sync_admin_version SET generation = generation + 1 WHERE id = 1;
END;

CREATE TRIGGER trg_sync_admin_version_permission_actions_del AFTER DELETE ON permission_actions
BEGIN
    UPDATE sync_admin_version SET generation = generation + 1 WHERE id = 1;
END;

CREATE TRIGGER trg_sync_admin_version_role_permissions_ins AFTER INSERT ON role_permissions
BEGIN
    UPDATE sync_admin_version SET generation = generation + 1 WHERE id = 1;
END;

CREATE TRIGGER trg_sync_admin_version_role_permissions_upd AFTER UPDATE ON role_permissions
BEGIN
    UPDATE sync_admin_version SET generation = generation + 1 WHERE id = 1;
END;

CREATE TRIGGER trg_sync_admin_version_role_permissions_del AFTER DELETE ON role_permissions
BEGIN
    UPDATE sync_admin_version SET generation = generation + 1 WHERE id = 1;
END;

-- ---------------------------------------------------------------------------
-- The till's books: registers, stock locations and payment methods are
-- shop-wide; sales, shifts and the audit log stay on their till.
-- ---------------------------------------------------------------------------

CREATE TRIGGER trg_sync_admin_version_registers_ins AFTER INSERT ON registers
BEGIN
    UPDATE sync_admin_version SET generation = generation + 1 WHERE id = 1;
END;

CREATE TRIGGER trg_sync_admin_version_registers_upd AFTER UPDATE ON registers
BEGIN
    UPDATE sync_admin_version SET generation = generation + 1 WHERE id = 1;
END;

CREATE TRIGGER trg_sync_admin_version_registers_del AFTER DELETE ON registers
BEGIN
    UPDATE sync_admin_version SET generation = generation + 1 WHERE id = 1;
END;

CREATE TRIGGER trg_sync_admin_version_stock_locations_ins AFTER INSERT ON stock_locations
BEGIN
    UPDATE sync_admin_version SET generation = generation + 1 WHERE id = 1;
END;

CREATE TRIGGER trg_sync_admin_version_stock_locations_upd AFTER UPDATE ON stock_locations
BEGIN
    UPDATE sync_admin_version SET generation = generation + 1 WHERE id = 1;
END;

CREATE TRIGGER trg_sync_admin_version_stock_locations_del AFTER DELETE ON stock_locations
BEGIN
    UPDATE sync_admin_version SET generation = generation + 1 WHERE id = 1;
END;

CREATE TRIGGER trg_sync_admin_version_payment_methods_ins AFTER INSERT ON payment_methods
BEGIN
    UPDATE sync_admin_version SET generation = generation + 1 WHERE id = 1;
END;

CREATE TRIGGER trg_sync_admin_version_payment_methods_upd AFTER UPDATE ON payment_methods
BEGIN
    UPDATE sync_admin_version SET generation = generation + 1 WHERE id = 1;
END;

CREATE TRIGGER trg_sync_admin_version_payment_methods_del AFTER DELETE ON payment_methods
BEGIN
    UPDATE sync_admin_version SET generation = generation + 1 WHERE id = 1;
END;

-- ---------------------------------------------------------------------------
-- The sale screen's shop-wide lists: quick buttons, customers and promotions.
-- ---------------------------------------------------------------------------

CREATE TRIGGER trg_sync_admin_version_shortcut_buttons_ins AFTER INSERT ON shortcut_buttons
BEGIN
    UPDATE sync_admin_version SET generation = generation + 1 WHERE id = 1;
END;

CREATE TRIGGER trg_sync_admin_version_shortcut_buttons_upd AFTER UPDATE ON shortcut_buttons
BEGIN
    UPDATE sync_admin_version SET generation = generation + 1 WHERE id = 1;
END;

CREATE TRIGGER trg_sync_admin_version_shortcut_buttons_del AFTER DELETE ON shortcut_buttons
BEGIN
    UPDATE sync_admin_version SET generation = generation + 1 WHERE id = 1;
END;

CREATE TRIGGER trg_sync_admin_version_related_items_ins AFTER INSERT ON related_items
BEGIN
    UPDATE sync_admin_version SET generation = generation + 1 WHERE id = 1;
END;

CREATE TRIGGER trg_sync_admin_version_related_items_upd AFTER UPDATE ON related_items
BEGIN
    UPDATE sync_admin_version SET generation = generation + 1 WHERE id = 1;
END;

CREATE TRIGGER trg_sync_admin_version_related_items_del AFTER DELETE ON related_items
BEGIN
    UPDATE sync_admin_version SET generation = generation + 1 WHERE id = 1;
END;

CREATE TRIGGER trg_sync_admin_version_customers_ins AFTER INSERT ON customers
BEGIN
    UPDATE sync_admin_version SET generation = generation + 1 WHERE id = 1;
END;

CREATE TRIGGER trg_sync_admin_version_customers_upd AFTER UPDATE ON customers
BEGIN
    UPDATE sync_admin_version SET generation = generation + 1 WHERE id = 1;
END;

CREATE TRIGGER trg_sync_admin_version_customers_del AFTER DELETE ON customers
BEGIN
    UPDATE sync_admin_version SET generation = generation + 1 WHERE id = 1;
END;

CREATE TRIGGER trg_sync_admin_version_promotions_ins AFTER INSERT ON promotions
BEGIN
    UPDATE sync_admin_version SET generation = generation + 1 WHERE id = 1;
END;

CREATE TRIGGER trg_sync_admin_version_promotions_upd AFTER UPDATE ON promotions
BEGIN
    UPDATE sync_admin_version SET generation = generation + 1 WHERE id = 1;
END;

CREATE TRIGGER trg_sync_admin_version_promotions_del AFTER DELETE ON promotions
BEGIN
    UPDATE sync_admin_version SET generation = generation + 1 WHERE id = 1;
END;

-- ---------------------------------------------------------------------------
-- Country settings and the shop's own translations are shop-wide too.
-- ---------------------------------------------------------------------------

CREATE TRIGGER trg_sync_admin_version_country_settings_ins AFTER INSERT ON country_settings
BEGIN
    UPDATE sync_admin_version SET generation = generation + 1 WHERE id = 1;
END;

CREATE TRIGGER trg_sync_admin_version_country_settings_upd AFTER UPDATE ON country_settings
BEGIN
    UPDATE sync_admin_version SET generation = generation + 1 WHERE id = 1;
END;

CREATE TRIGGER trg_sync_admin_version_country_settings_del AFTER DELETE ON country_settings
BEGIN
    UPDATE sync_admin_version SET generation = generation + 1 WHERE id = 1;
END;

CREATE TRIGGER trg_sync_admin_version_translation_overrides_ins AFTER INSERT ON translation_overrides
BEGIN
    UPDATE sync_admin_version SET generation = generation + 1 WHERE id = 1;
END;

CREATE TRIGGER trg_sync_admin_version_translation_overrides_upd AFTER UPDATE ON translation_overrides
BEGIN
    UPDATE sync_admin_version SET generation = generation + 1 WHERE id = 1;
END;

CREATE TRIGGER trg_sync_admin_version_translation_overrides_del AFTER DELETE ON translation_overrides
BEGIN
    UPDATE sync_admin_version SET generation = generation + 1 WHERE id = 1;
END;

-- ---------------------------------------------------------------------------
-- The roster of the shop's tills. Stamping a till as seen and every change of
-- its bearer hashes move nothing: an authenticated sync call would otherwise
-- bump the counter each time.
-- ---------------------------------------------------------------------------

CREATE TRIGGER trg_sync_admin_version_tills_ins AFTER INSERT ON tills
BEGIN
    UPDATE sync_admin_version SET generation = generation + 1 WHERE id = 1;
END;

CREATE TRIGGER trg_sync_admin_version_tills_upd AFTER UPDATE ON tills
WHEN NOT (OLD.name IS NEW.name AND OLD.enrolled_at IS NEW.enrolled_at)
BEGIN
    UPDATE sync_admin_version SET generation = generation + 1 WHERE id = 1;
END;

CREATE TRIGGER trg_sync_admin_version_tills_del AFTER DELETE ON tills
BEGIN
    UPDATE sync_admin_version SET generation = generation + 1 WHERE id = 1;
END;

-- ---------------------------------------------------------------------------
-- Plug-in settings and plug-in storage are handed to the tills with the rest
-- of the shop's admin state.
-- ---------------------------------------------------------------------------

CREATE TRIGGER trg_sync_admin_version_plugin_settings_ins AFTER INSERT ON plugin_settings
BEGIN
    UPDATE sync_admin_version SET generation = generation + 1 WHERE id = 1;
END;

CREATE TRIGGER trg_sync_admin_version_plugin_settings_upd AFTER UPDATE ON plugin_settings
BEGIN
    UPDATE sync_admin_version SET generation = generation + 1 WHERE id = 1;
END;

CREATE TRIGGER trg_sync_admin_version_plugin_settings_del AFTER DELETE ON plugin_settings
BEGIN
    UPDATE sync_admin_version SET generation = generation + 1 WHERE id = 1;
END;

CREATE TRIGGER trg_sync_admin_version_plugin_storage_ins AFTER INSERT ON plugin_storage
BEGIN
    UPDATE sync_admin_version SET generation = generation + 1 WHERE id = 1;
END;

CREATE TRIGGER trg_sync_admin_version_plugin_storage_upd AFTER UPDATE ON plugin_storage
BEGIN
    UPDATE sync_admin_version SET generation = generation + 1 WHERE id = 1;
END;

CREATE TRIGGER trg_sync_admin_version_plugin_storage_del AFTER DELETE ON plugin_storage
BEGIN
    UPDATE sync_admin_version SET generation = generation + 1 WHERE id = 1;
END;

-- ---------------------------------------------------------------------------
-- Option sets, their values, the items' axes and the generated variants'
-- combinations are shop-wide catalogue data.
-- ---------------------------------------------------------------------------

CREATE TRIGGER trg_sync_admin_version_option_sets_ins AFTER INSERT ON option_sets
BEGIN
    UPDATE sync_admin_version SET generation = generation + 1 WHERE id = 1;
END;

CREATE TRIGGER trg_sync_admin_version_option_sets_upd AFTER UPDATE ON option_sets
BEGIN
    UPDATE sync_admin_version SET generation = generation + 1 WHERE id = 1;
END;

CREATE TRIGGER trg_sync_admin_version_option_sets_del AFTER DELETE ON option_sets
BEGIN
    UPDATE sync_admin_version SET generation = generation + 1 WHERE id = 1;
END;

CREATE TRIGGER trg_sync_admin_version_option_set_values_ins AFTER INSERT ON option_set_values
BEGIN
    UPDATE sync_admin_version SET generation = generation + 1 WHERE id = 1;
END;

CREATE TRIGGER trg_sync_admin_version_option_set_values_upd AFTER UPDATE ON option_set_values
BEGIN
    UPDATE sync_admin_version SET generation = generation + 1 WHERE id = 1;
END;

CREATE TRIGGER trg_sync_admin_version_option_set_values_del AFTER DELETE ON option_set_values
BEGIN
    UPDATE sync_admin_version SET generation = generation + 1 WHERE id = 1;
END;

CREATE TRIGGER trg_sync_admin_version_item_option_sets_ins AFTER INSERT ON item_option_sets
BEGIN
    UPDATE sync_admin_version SET generation = generation + 1 WHERE id = 1;
END;

CREATE TRIGGER trg_sync_admin_version_item_option_sets_upd AFTER UPDATE ON item_option_sets
BEGIN
    UPDATE sync_admin_version SET generation = generation + 1 WHERE id = 1;
END;

CREATE TRIGGER trg_sync_admin_version_item_option_sets_del AFTER DELETE ON item_option_sets
BEGIN
    UPDATE sync_admin_version SET generation = generation + 1 WHERE id = 1;
END;

CREATE TRIGGER trg_sync_admin_version_item_variant_options_ins AFTER INSERT ON item_variant_options
BEGIN
    UPDATE sync_admin_version SET generation = generation + 1 WHERE id = 1;
END;

CREATE TRIGGER trg_sync_admin_version_item_variant_options_upd AFTER UPDATE ON item_variant_options
BEGIN
    UPDATE sync_admin_version SET generation = generation + 1 WHERE id = 1;
END;

CREATE TRIGGER trg_sync_admin_version_item_variant_options_del AFTER DELETE ON item_variant_options
BEGIN
    UPDATE sync_admin_version SET generation = generation + 1 WHERE id = 1;
END;

-- ---------------------------------------------------------------------------
-- Dining tables (and their guest tokens) are the same on every till; only
-- the main till edits them. Their claims are each till's own and not here.
-- ---------------------------------------------------------------------------

CREATE TRIGGER trg_sync_admin_version_tables_ins AFTER INSERT ON tables
BEGIN
    UPDATE sync_admin_version SET generation = generation + 1 WHERE id = 1;
END;

CREATE TRIGGER trg_sync_admin_version_tables_upd AFTER UPDATE ON tables
BEGIN
    UPDATE sync_admin_version SET generation = generation + 1 WHERE id = 1;
END;

CREATE TRIGGER trg_sync_admin_version_tables_del AFTER DELETE ON tables
BEGIN
    UPDATE sync_admin_version SET generation = generation + 1 WHERE id = 1;
END;
