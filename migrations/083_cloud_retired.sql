-- 083_cloud_retired: local records a cloud deletion could only retire (an
-- option set an active item still uses); the pull retries the deletion until
-- the record is gone.

CREATE TABLE cloud_retired (
    entity TEXT NOT NULL,
    local_id TEXT NOT NULL,
    cloud_id TEXT NOT NULL,
    retired_at TEXT NOT NULL,
    PRIMARY KEY (entity, local_id)
);
