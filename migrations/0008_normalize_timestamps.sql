-- Older writers stored timestamps as "YYYY-MM-DD HH:MM:SS" (UTC). Rewrite exactly that shape to
-- RFC 3339 ("YYYY-MM-DDTHH:MM:SSZ"); every other value, NULL included, stays as it is.
UPDATE projects SET updated_at = replace(updated_at, ' ', 'T') || 'Z' WHERE updated_at LIKE '____-__-__ __:__:__';
UPDATE projects SET created_at = replace(created_at, ' ', 'T') || 'Z' WHERE created_at LIKE '____-__-__ __:__:__';
UPDATE shots SET updated_at = replace(updated_at, ' ', 'T') || 'Z' WHERE updated_at LIKE '____-__-__ __:__:__';
UPDATE shots SET created_at = replace(created_at, ' ', 'T') || 'Z' WHERE created_at LIKE '____-__-__ __:__:__';
UPDATE characters SET updated_at = replace(updated_at, ' ', 'T') || 'Z' WHERE updated_at LIKE '____-__-__ __:__:__';
UPDATE characters SET created_at = replace(created_at, ' ', 'T') || 'Z' WHERE created_at LIKE '____-__-__ __:__:__';
UPDATE styles SET updated_at = replace(updated_at, ' ', 'T') || 'Z' WHERE updated_at LIKE '____-__-__ __:__:__';
UPDATE styles SET created_at = replace(created_at, ' ', 'T') || 'Z' WHERE created_at LIKE '____-__-__ __:__:__';
UPDATE video_segments SET updated_at = replace(updated_at, ' ', 'T') || 'Z' WHERE updated_at LIKE '____-__-__ __:__:__';
UPDATE video_segments SET created_at = replace(created_at, ' ', 'T') || 'Z' WHERE created_at LIKE '____-__-__ __:__:__';
