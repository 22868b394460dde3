-- 128_sync_admin_version_brands: brands travel with the shop's data to the
-- tills that follow a main till, so their changes move the admin generation
-- as every other table of that data does.

CREATE TRIGGER trg_sync_admin_version_brands_ins AFTER INSERT ON brands
BEGIN
    UPDATE sync_admin_version SET generation = generation + 1 WHERE id = 1;
END;
CREATE TRIGGER trg_sync_admin_version_brands_upd AFTER UPDATE ON brands
BEGIN
    UPDATE sync_admin_version SET generation = generation + 1 WHERE id = 1;
END;
CREATE TRIGGER trg_sync_admin_version_brands_del AFTER DELETE ON brands
BEGIN
    UPDATE sync_admin_version SET generation = generation + 1 WHERE id = 1;
END;
