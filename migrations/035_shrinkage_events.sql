-- 035_shrinkage_events
--
-- The shrinkage-events store adds its table here.

-- Recording a void, comp or waste is an action of its own, granted to
-- managers, admins and super admins.
INSERT OR IGNORE INTO permission_actions (action) VALUES ('void_comp_waste');

-- Only pairs that are missing: a shop that already decided keeps its choice.
INSERT OR IGNORE INTO role_permissions (role, action, granted)
SELECT role, 'void_comp_waste', 1 FROM roles WHERE role IN ('manager', 'admin', 'super_admin');
