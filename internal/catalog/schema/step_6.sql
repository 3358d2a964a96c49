-- What the program last wrote into each photo's XMP sidecar: where the sidecar
-- is, the keywords it was asked to hold (JSON list) and those among them that
-- are the program's own there (JSON list), which alone it may take away again.
CREATE TABLE sidecars (
  photo_id TEXT PRIMARY KEY REFERENCES photos(id) ON DELETE CASCADE,
  path TEXT NOT NULL,
  written TEXT NOT NULL,
  owned TEXT NOT NULL
);
