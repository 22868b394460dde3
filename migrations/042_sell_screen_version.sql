-- 042_sell_screen_version: the generation counter open sale screens poll to
-- know when their button grid must be rebuilt. Every write of a row the grid
-- shows adds one; the grid's own tables add their triggers here.

CREATE TABLE sell_screen_version (
    id INTEGER PRIMARY KEY CHECK (id = 1),
    generation INTEGER NOT NULL DEFAULT 0
);

INSERT INTO sell_screen_version (id, generation) VALUES (1, 0);

CREATE TRIGGER trg_sell_screen_version_items_ins AFTER INSERT ON items
BEGIN
    UPDATE sell_screen_version SET generation = generation + 1 WHERE id = 1;
END;

CREATE TRIGGER trg_sell_screen_version_items_upd AFTER UPDATE ON items
BEGIN
    UPDATE sell_screen_version SET generation = generation + 1 WHERE id = 1;
END;

CREATE TRIGGER trg_sell_screen_version_items_del AFTER DELETE ON items
BEGIN
    UPDATE sell_screen_version SET generation = generation + 1 WHERE id = 1;
END;

-- The quick buttons are the grid itself.
CREATE TRIGGER trg_sell_screen_version_shortcut_buttons_ins AFTER INSERT ON shortcut_buttons
BEGIN
    UPDATE sell_screen_version SET generation = generation + 1 WHERE id = 1;
END;

CREATE TRIGGER trg_sell_screen_version_shortcut_buttons_upd AFTER UPDATE ON shortcut_buttons
BEGIN
    UPDATE sell_screen_version SET generation = generation + 1 WHERE id = 1;
END;

CREATE TRIGGER trg_sell_screen_version_shortcut_buttons_del AFTER DELETE ON shortcut_buttons
BEGIN
    UPDATE sell_screen_version SET generation = generation + 1 WHERE id = 1;
END;

-- The shop's own wording of the screen's texts: open sale screens reload them.

CREATE TRIGGER trg_sell_screen_version_translation_overrides_ins AFTER INSERT ON translation_overrides
BEGIN
    UPDATE sell_screen_version SET generation = generation + 1 WHERE id = 1;
END;

CREATE TRIGGER trg_sell_screen_version_translation_overrides_upd AFTER UPDATE ON translation_overrides
BEGIN
    UPDATE sell_screen_version SET generation = generation + 1 WHERE id = 1;
END;

CREATE TRIGGER trg_sell_screen_version_translation_overrides_del AFTER DELETE ON translation_overrides
BEGIN
    UPDATE sell_screen_version SET generation = generation + 1 WHERE id = 1;
END;
