-- Replacement projects keep their draft as JSON; no two drafts may hold the same imported clip.
ALTER TABLE projects ADD COLUMN replacement_draft TEXT;

CREATE UNIQUE INDEX ix_projects_replacement_clip
    ON projects(json_extract(replacement_draft, '$.clip.id'))
    WHERE replacement_draft IS NOT NULL;

CREATE TABLE video_replacement_imports (
    clip_id TEXT PRIMARY KEY,
    project_id TEXT NOT NULL
);
