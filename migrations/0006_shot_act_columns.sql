-- Acts (幕) and camera directions of the storyboard, and the prompt each segment was made from.
ALTER TABLE shots ADD COLUMN act_index INTEGER;
ALTER TABLE shots ADD COLUMN act_title TEXT;
ALTER TABLE shots ADD COLUMN act_scene TEXT;
ALTER TABLE shots ADD COLUMN act_mood TEXT;
ALTER TABLE shots ADD COLUMN shot_size TEXT;
ALTER TABLE shots ADD COLUMN camera TEXT;
ALTER TABLE shots ADD COLUMN audio TEXT;
ALTER TABLE video_segments ADD COLUMN prompt_hash TEXT;
