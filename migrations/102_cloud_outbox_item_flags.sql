-- 102_cloud_outbox_item_flags: the weighed and age-restricted flags and the
-- net quantity became uploadable, so changing them marks the item too. The
-- seeding of the existing link bases comes with cloud_links.

DROP TRIGGER trg_cloud_outbox_items_upd;

CREATE TRIGGER trg_cloud_outbox_items_upd AFTER UPDATE OF name, description, sku, base_price, category_id, tax_code_id, is_active, is_weighed, age_restricted, net_quantity_value, net_quantity_unit ON items
WHEN (SELECT value FROM settings WHERE key = 'entitlement.catalog_master') IN ('cloud', 'adopting')
    AND TRIM(COALESCE((SELECT value FROM settings WHERE key = 'sync.primary_url'), ''), char(32, 9, 10, 11, 12, 13)) = ''
    AND NOT EXISTS (SELECT 1 FROM cloud_outbox_suppress)
BEGIN
    INSERT INTO cloud_outbox (entity, local_id, created_at)
    SELECT 'item', NEW.id, strftime('%Y-%m-%dT%H:%M:%SZ', 'now')
    WHERE NOT EXISTS (SELECT 1 FROM cloud_outbox WHERE entity = 'item' AND local_id = NEW.id AND sealed_at IS NULL);
END;
