CREATE TABLE storyboard_settlements (
    request_id TEXT PRIMARY KEY,
    committed INTEGER NOT NULL DEFAULT 0,
    created_at TEXT NOT NULL DEFAULT (datetime('now'))
);
