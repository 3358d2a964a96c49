CREATE TABLE categorize_runs (
  job_id TEXT PRIMARY KEY REFERENCES jobs(id) ON DELETE CASCADE,
  space TEXT NOT NULL,
  model TEXT NOT NULL,
  rule_revision INTEGER NOT NULL,
  rule_count INTEGER NOT NULL,
  workers INTEGER NOT NULL CHECK (workers IN (1, 2, 4, 8)),
  roots TEXT NOT NULL,
  sources TEXT NOT NULL,
  warnings TEXT NOT NULL,
  started INTEGER NOT NULL
);

CREATE TABLE categorize_items (
  job_id TEXT NOT NULL REFERENCES categorize_runs(job_id) ON DELETE CASCADE,
  seq INTEGER NOT NULL,
  path TEXT NOT NULL,
  name TEXT NOT NULL,
  root_ids TEXT NOT NULL,
  existing_id TEXT NOT NULL,
  photo_id TEXT REFERENCES photos(id) ON DELETE SET NULL,
  state TEXT NOT NULL DEFAULT 'pending'
    CHECK (state IN ('pending', 'categorized', 'unmatched', 'manual', 'failed', 'skipped')),
  category_id TEXT NOT NULL DEFAULT '',
  category_name TEXT NOT NULL DEFAULT '',
  problem TEXT NOT NULL DEFAULT '',
  PRIMARY KEY (job_id, seq)
);

CREATE INDEX categorize_queue ON categorize_items(job_id, state, seq);
CREATE INDEX categorize_photo ON categorize_items(job_id, photo_id, state, category_id);
CREATE INDEX categorize_item_fk ON categorize_items(photo_id);
