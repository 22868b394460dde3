-- 033_catalog_management_permission: the catalogue-management action, granted
-- to managers, admins and super admins.

INSERT OR IGNORE INTO permission_actions (action) VALUES ('catalog_management');

-- Only pairs that are missing: a shop that already decided keeps its choice.
INSERT OR IGNORE INTO role_permissions (role, action, granted)
SELECT role, 'catalog_management', 1 FROM roles WHERE role IN ('manager', 'admin', 'super_admin');
