-- Start and end of each shot on the video timeline, in milliseconds.
ALTER TABLE shots ADD COLUMN start_ms INTEGER NOT NULL DEFAULT 0;
ALTER TABLE shots ADD COLUMN end_ms INTEGER NOT NULL DEFAULT 0;
