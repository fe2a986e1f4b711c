-- Clothing source images of a person, in the order the user gave them.
CREATE TABLE clothing_source_images (
    character_id TEXT NOT NULL REFERENCES characters(id) ON DELETE CASCADE,
    position INTEGER NOT NULL,
    data_url TEXT NOT NULL,
    PRIMARY KEY (character_id, position)
);
