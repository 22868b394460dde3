-- 020_option_sets: reusable value lists (Size: S, M, L) that an item's
-- variant range is generated from, the item's axes, and which values each
-- generated variant carries. Their admin-version triggers are in 023, beside
-- the counter they move.

CREATE TABLE option_sets (
    id TEXT PRIMARY KEY,
    name TEXT NOT NULL UNIQUE,
    is_active INTEGER NOT NULL DEFAULT 1
);

CREATE TABLE option_set_values (
    id TEXT PRIMARY KEY,
    option_set_id TEXT NOT NULL REFERENCES option_sets(id) ON DELETE CASCADE,
    value TEXT NOT NULL,
    sort_order INTEGER NOT NULL DEFAULT 0,
    UNIQUE (option_set_id, value)
);

CREATE INDEX idx_option_set_values_set ON option_set_values(option_set_id);

CREATE TABLE item_option_sets (
    item_id TEXT NOT NULL REFERENCES items(id) ON DELETE CASCADE,
    option_set_id TEXT NOT NULL REFERENCES option_sets(id) ON DELETE CASCADE,
    axis_order INTEGER NOT NULL DEFAULT 0,
    PRIMARY KEY (item_id, option_set_id)
);

CREATE TABLE item_variant_options (
    variant_id TEXT NOT NULL REFERENCES item_variants(id) ON DELETE CASCADE,
    option_set_value_id TEXT NOT NULL REFERENCES option_set_values(id) ON DELETE CASCADE,
    PRIMARY KEY (variant_id, option_set_value_id)
);
