-- 168_modifier_group_item_tally: the modifiers screen's card of a group
-- lists its first linked items by name and says how many more there are.
-- A group may be linked to every item of a big catalogue, so neither may
-- read all its links: the count comes from a tally the link writes keep in
-- their own statement (an INSERT, a DELETE, an item's or a group's deletion
-- through the cascade, an UPDATE that moves a link), and a page of a group
-- of many links walks the items in name order, looking each up among the
-- group's links, until the page is full. The links are never written with
-- INSERT OR REPLACE, whose deletions would leave the tally's triggers out.

-- Every item, in name order (then id), with what a linked item's chip
-- shows: the partial name indexes leave out retired or hidden items.
CREATE INDEX IF NOT EXISTS idx_items_name_all ON items (name, id, is_active);

CREATE TABLE modifier_group_item_tally (
    group_id TEXT PRIMARY KEY,
    items INTEGER NOT NULL
) WITHOUT ROWID;

INSERT INTO modifier_group_item_tally (group_id, items)
SELECT group_id, COUNT(*) FROM item_modifier_group_links GROUP BY group_id;

CREATE TRIGGER trg_modifier_group_item_tally_ins AFTER INSERT ON item_modifier_group_links
BEGIN
    INSERT INTO modifier_group_item_tally (group_id, items) VALUES (NEW.group_id, 1)
        ON CONFLICT (group_id) DO UPDATE SET items = items + 1;
END;

CREATE TRIGGER trg_modifier_group_item_tally_del AFTER DELETE ON item_modifier_group_links
BEGIN
    UPDATE modifier_group_item_tally SET items = items - 1 WHERE group_id = OLD.group_id;
END;

CREATE TRIGGER trg_modifier_group_item_tally_upd AFTER UPDATE OF group_id ON item_modifier_group_links
WHEN OLD.group_id IS NOT NEW.group_id
BEGIN
    UPDATE modifier_group_item_tally SET items = items - 1 WHERE group_id = OLD.group_id;
    INSERT INTO modifier_group_item_tally (group_id, items) VALUES (NEW.group_id, 1)
        ON CONFLICT (group_id) DO UPDATE SET items = items + 1;
END;

CREATE TRIGGER trg_modifier_group_item_tally_group_del AFTER DELETE ON item_modifier_groups
BEGIN
    DELETE FROM modifier_group_item_tally WHERE group_id = OLD.id;
END;
