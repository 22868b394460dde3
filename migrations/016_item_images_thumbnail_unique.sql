-- 016_item_images_thumbnail_unique: at most one picture per item and role.
-- Of any duplicates the one written last stays.

DELETE FROM item_images
WHERE rowid NOT IN (SELECT MAX(rowid) FROM item_images GROUP BY item_id, role);

CREATE UNIQUE INDEX ux_item_images_thumbnail_once ON item_images(item_id, role);
