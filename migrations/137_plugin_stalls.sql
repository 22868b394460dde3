-- 137_plugin_stalls: plug-ins this till stopped because their calls ran past
-- their time limit again and again. The till calls a stopped plug-in no more
-- until a manager retries it (the row goes) or another version is installed;
-- uninstalling the plug-in takes its row with it. Each till keeps its own.

CREATE TABLE plugin_stalls (
    plugin_id  TEXT PRIMARY KEY REFERENCES plugins (id) ON DELETE CASCADE,
    version    TEXT NOT NULL,
    event_type TEXT NOT NULL,
    overruns   INTEGER NOT NULL,
    window_s   INTEGER NOT NULL,
    limit_ms   INTEGER NOT NULL,
    stalled_at TEXT NOT NULL
) WITHOUT ROWID;
