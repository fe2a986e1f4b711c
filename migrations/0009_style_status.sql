-- Styles are made in the background: generating, pending (ready to save), failed, active.
ALTER TABLE styles ADD COLUMN status TEXT NOT NULL DEFAULT 'active';
ALTER TABLE styles ADD COLUMN error TEXT;
