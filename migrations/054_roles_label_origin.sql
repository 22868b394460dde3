-- 054_roles_label_origin: roles made in the cloud carry the shop's own name
-- for them and are told from the built-in four by their origin.

ALTER TABLE roles ADD COLUMN label TEXT NOT NULL DEFAULT '';

ALTER TABLE roles ADD COLUMN origin TEXT NOT NULL DEFAULT 'builtin';

-- Cloud role keys begin with "c_"; LIKE would read the underscore as a
-- wildcard, so the prefix is compared literally.
UPDATE roles SET origin = 'cloud' WHERE substr(role, 1, 2) = 'c_';
