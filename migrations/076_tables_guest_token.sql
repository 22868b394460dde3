-- 076_tables_guest_token: the token by which guest orders from the cloud name
-- their table (32 lower-case hex digits). Rows made before this step get one
-- the first time the guest tables are listed.

ALTER TABLE tables ADD COLUMN guest_token TEXT;

CREATE UNIQUE INDEX IF NOT EXISTS idx_tables_guest_token ON tables (guest_token) WHERE guest_token IS NOT NULL;
