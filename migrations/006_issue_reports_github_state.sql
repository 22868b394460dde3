-- 006_issue_reports_github_state: the record of each issue report the cloud
-- took, with the delivery status and, once it became a ticket, the ticket's
-- address and state as the cloud last reported them. An empty ticket state is
-- valid: the report never became a ticket, or the cloud reports no states.

CREATE TABLE issue_reports_sent (
    id TEXT PRIMARY KEY,
    note TEXT NOT NULL DEFAULT '',
    captured_at TEXT NOT NULL,
    had_audio INTEGER NOT NULL DEFAULT 0,
    had_video INTEGER NOT NULL DEFAULT 0,
    image_count INTEGER NOT NULL DEFAULT 0,
    status TEXT NOT NULL DEFAULT 'sent',
    github_issue_url TEXT NOT NULL DEFAULT '',
    last_synced_at TEXT,
    github_issue_state TEXT NOT NULL DEFAULT ''
);

CREATE INDEX idx_issue_reports_sent_captured_at ON issue_reports_sent(captured_at);
