-- Characters are made in the background: generating, pending (ready to save), failed, active.
ALTER TABLE characters ADD COLUMN status TEXT NOT NULL DEFAULT 'active';
ALTER TABLE characters ADD COLUMN error TEXT;
