-- 031_category_modifier_group_links: the modifier groups a category's items
-- inherit, in sort_order.

CREATE TABLE category_modifier_group_links (
    category_id TEXT NOT NULL REFERENCES categories(id) ON DELETE CASCADE,
    group_id TEXT NOT NULL REFERENCES item_modifier_groups(id) ON DELETE CASCADE,
    sort_order INTEGER NOT NULL DEFAULT 0,
    PRIMARY KEY (category_id, group_id)
);

CREATE INDEX idx_category_modifier_group_links_group ON category_modifier_group_links(group_id);
