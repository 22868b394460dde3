-- 096_cloud_notices
--
-- The cloud-notices store adds its table here.

-- Reading the cloud's notices is an action of its own, granted to managers,
-- admins and super admins.
INSERT OR IGNORE INTO permission_actions (action) VALUES ('notices.view');

-- Only pairs that are missing: a shop that already decided keeps its choice.
INSERT OR IGNORE INTO role_permissions (role, action, granted)
SELECT role, 'notices.view', 1 FROM roles WHERE role IN ('manager', 'admin', 'super_admin');
