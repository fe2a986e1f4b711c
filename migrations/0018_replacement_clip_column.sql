-- The clip a replacement draft holds, kept in a column of its own beside the draft: the unique index
-- over the draft's JSON read the whole document again at every write, however large.
ALTER TABLE projects ADD COLUMN replacement_clip_id TEXT;

UPDATE projects SET replacement_clip_id = json_extract(replacement_draft, '$.clip.id')
    WHERE replacement_draft IS NOT NULL;

DROP INDEX ix_projects_replacement_clip;

CREATE UNIQUE INDEX ix_projects_replacement_clip_id
    ON projects(replacement_clip_id)
    WHERE replacement_clip_id IS NOT NULL;
