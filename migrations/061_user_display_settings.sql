-- 061_user_display_settings: each operator's own display-only choices (the
-- theme, the sale screen's browsing mode), travelling to every till with the
-- admin bundle. A missing row means the till's or the shop's value applies.

CREATE TABLE user_display_settings (
    user_id TEXT NOT NULL REFERENCES users (id),
    key TEXT NOT NULL,
    value TEXT NOT NULL,
    PRIMARY KEY (user_id, key)
);

CREATE TRIGGER trg_sync_admin_version_user_display_settings_ins AFTER INSERT ON user_display_settings
BEGIN
    UPDATE sync_admin_version SET generation = generation + 1 WHERE id = 1;
END;

CREATE TRIGGER trg_sync_admin_version_user_display_settings_upd AFTER UPDATE ON user_display_settings
BEGIN
    UPDATE sync_admin_version SET generation = generation + 1 WHERE id = 1;
END;

CREATE TRIGGER trg_sync_admin_version_user_display_settings_del AFTER DELETE ON user_display_settings
BEGIN
    UPDATE sync_admin_version SET generation = generation + 1 WHERE id = 1;
END;

-- Whether a role may keep such choices at all; the grants follow in 104.
INSERT OR IGNORE INTO permission_actions (action) VALUES ('personal_display');
