-- 067_tills_role: what a paired till is, and what a pairing request asks for.
--
-- "additional" works on its own and sells like any till; "satellite" (a kiosk,
-- table-ordering or order station) needs the main till.

ALTER TABLE tills ADD COLUMN role TEXT NOT NULL DEFAULT 'additional' CHECK (role IN ('additional', 'satellite'));

CREATE TRIGGER trg_sync_admin_version_tills_role_upd AFTER UPDATE OF role ON tills
WHEN OLD.role IS NOT NEW.role
BEGIN
    UPDATE sync_admin_version SET generation = generation + 1 WHERE id = 1;
END;

ALTER TABLE pending_pairings ADD COLUMN requested_role TEXT NOT NULL DEFAULT 'additional'
    CHECK (requested_role IN ('additional', 'satellite'));
