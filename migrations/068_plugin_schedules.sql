-- 068_plugin_schedules
--
-- Periodic events a plug-in asks the runtime to raise for it. Periods under
-- 30 s would let one plug-in keep the till busy.

CREATE TABLE IF NOT EXISTS plugin_schedules (
    plugin_id TEXT NOT NULL REFERENCES plugins (id) ON DELETE CASCADE,
    event TEXT NOT NULL,
    every_s INTEGER NOT NULL CHECK (every_s >= 30),
    jitter_s INTEGER NOT NULL DEFAULT 0 CHECK (jitter_s >= 0 AND jitter_s <= every_s),
    PRIMARY KEY (plugin_id, event)
);
