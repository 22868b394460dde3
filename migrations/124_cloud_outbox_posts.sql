-- 124_cloud_outbox_posts: a sealed mark counts the posts that carried it and
-- keeps the cloud's last code for it, so a change the cloud never settles is
-- set aside after a bounded number of tries instead of holding its row's
-- later edits back for ever.

ALTER TABLE cloud_outbox ADD COLUMN posts INTEGER NOT NULL DEFAULT 0;
ALTER TABLE cloud_outbox ADD COLUMN last_code TEXT;
