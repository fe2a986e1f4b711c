-- The cover frame of a project's finished video.
ALTER TABLE projects ADD COLUMN cover_storage_key TEXT;
