-- 104_personal_display_grants: managers, admins and super admins may keep
-- display settings of their own (the action came with 061).

-- Only pairs that are missing: a shop that already decided keeps its choice.
INSERT OR IGNORE INTO role_permissions (role, action, granted)
SELECT r.role, a.action, 1 FROM roles r JOIN permission_actions a ON a.action = 'personal_display'
WHERE r.role IN ('manager', 'admin', 'super_admin');
