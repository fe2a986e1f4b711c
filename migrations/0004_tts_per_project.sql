-- Narration voice and speed chosen per project.
ALTER TABLE projects ADD COLUMN tts_speaker TEXT DEFAULT NULL;
ALTER TABLE projects ADD COLUMN tts_speech_rate INTEGER NOT NULL DEFAULT 0;
