-- Stored files whose rows are not committed yet: recorded before the file is written, cleared by
-- the transaction that inserts the row naming it. What is left here when the workspace opens was
-- cut off between the two and is swept unless some row names it.
CREATE TABLE pending_files (
    storage_key TEXT PRIMARY KEY,
    created_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%fZ', 'now'))
);
