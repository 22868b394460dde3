-- 034_modifier_groups_drop_anchor: groups stand on their own, reached only
-- through links. The category links are shop-wide admin state like the
-- item links, so they move the admin generation too.

CREATE TRIGGER trg_sync_admin_version_category_modifier_group_links_ins AFTER INSERT ON category_modifier_group_links
BEGIN
    UPDATE sync_admin_version SET generation = generation + 1 WHERE id = 1;
END;

CREATE TRIGGER trg_sync_admin_version_category_modifier_group_links_upd AFTER UPDATE ON category_modifier_group_links
BEGIN
    UPDATE sync_admin_version SET generation = generation + 1 WHERE id = 1;
END;

CREATE TRIGGER trg_sync_admin_version_category_modifier_group_links_del AFTER DELETE ON category_modifier_group_links
BEGIN
    UPDATE sync_admin_version SET generation = generation + 1 WHERE id = 1;
END;
