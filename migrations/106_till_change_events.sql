-- 106_till_change_events: the outbox of change events (this till's version
-- changed, a plug-in was installed, updated or removed) that ride the next
-- sync request. The row id is the event order.

CREATE TABLE till_change_events (
    id TEXT PRIMARY KEY,
    kind TEXT NOT NULL,
    plugin_id TEXT NOT NULL DEFAULT '',
    action TEXT NOT NULL DEFAULT '',
    from_version TEXT NOT NULL DEFAULT '',
    to_version TEXT NOT NULL DEFAULT '',
    at TEXT NOT NULL
);

CREATE INDEX idx_till_change_events_at ON till_change_events(at);
