CREATE TABLE settings (
  key TEXT PRIMARY KEY,
  value TEXT NOT NULL
);

CREATE TABLE roots (
  id TEXT PRIMARY KEY,
  path TEXT NOT NULL,
  path_key TEXT NOT NULL UNIQUE,
  individual INTEGER NOT NULL
);

CREATE TABLE categories (
  id TEXT PRIMARY KEY,
  name TEXT NOT NULL,
  name_key TEXT NOT NULL UNIQUE,
  query TEXT NOT NULL,
  position INTEGER NOT NULL,
  clip REAL NOT NULL,
  siglip REAL NOT NULL
);

CREATE TABLE examples (
  id TEXT PRIMARY KEY,
  category_id TEXT NOT NULL REFERENCES categories(id) ON DELETE CASCADE,
  name TEXT NOT NULL,
  data BLOB NOT NULL
);

CREATE TABLE photos (
  id TEXT PRIMARY KEY,
  path TEXT NOT NULL,
  path_key TEXT NOT NULL UNIQUE,
  name TEXT NOT NULL,
  size INTEGER NOT NULL,
  modified INTEGER NOT NULL,
  digest TEXT NOT NULL,
  status TEXT NOT NULL,
  problem TEXT NOT NULL,
  metadata TEXT NOT NULL,
  processed INTEGER NOT NULL,
  category_id TEXT REFERENCES categories(id) ON DELETE SET NULL,
  manual INTEGER NOT NULL DEFAULT 0,
  distance REAL,
  assigned_space TEXT NOT NULL DEFAULT ''
);

CREATE TABLE root_photos (
  root_id TEXT REFERENCES roots(id) ON DELETE CASCADE,
  photo_id TEXT REFERENCES photos(id) ON DELETE CASCADE,
  relative TEXT NOT NULL,
  seen TEXT NOT NULL,
  present INTEGER NOT NULL,
  PRIMARY KEY (root_id, photo_id)
);

CREATE INDEX by_root_photo ON root_photos(photo_id, present);
CREATE INDEX by_category ON photos(category_id, processed, id);
CREATE INDEX by_date ON photos(processed, id);

CREATE TABLE thumbs (
  photo_id TEXT PRIMARY KEY REFERENCES photos(id) ON DELETE CASCADE,
  data BLOB NOT NULL
);

CREATE TABLE embeddings (
  photo_id TEXT PRIMARY KEY REFERENCES photos(id) ON DELETE CASCADE,
  space TEXT NOT NULL,
  data BLOB NOT NULL
);

CREATE INDEX by_embedding_space ON embeddings(space);

CREATE TABLE tags (
  photo_id TEXT NOT NULL REFERENCES photos(id) ON DELETE CASCADE,
  source TEXT NOT NULL,
  name TEXT NOT NULL,
  confidence REAL NOT NULL,
  text TEXT NOT NULL,
  box TEXT NOT NULL
);

CREATE INDEX by_tag ON tags(photo_id, name);

CREATE TABLE tagged (
  photo_id TEXT NOT NULL REFERENCES photos(id) ON DELETE CASCADE,
  source TEXT NOT NULL,
  revision TEXT NOT NULL,
  PRIMARY KEY (photo_id, source)
);

CREATE TABLE albums (
  id TEXT PRIMARY KEY,
  name TEXT NOT NULL,
  name_key TEXT NOT NULL UNIQUE
);

CREATE TABLE album_photos (
  album_id TEXT NOT NULL REFERENCES albums(id) ON DELETE CASCADE,
  photo_id TEXT NOT NULL REFERENCES photos(id) ON DELETE CASCADE,
  PRIMARY KEY (album_id, photo_id)
);

CREATE TABLE history (
  id TEXT PRIMARY KEY,
  query TEXT NOT NULL UNIQUE,
  at INTEGER NOT NULL
);

CREATE TABLE jobs (
  id TEXT PRIMARY KEY,
  kind TEXT NOT NULL,
  target TEXT NOT NULL,
  state TEXT NOT NULL,
  total INTEGER NOT NULL DEFAULT 0,
  processed INTEGER NOT NULL DEFAULT 0,
  failed INTEGER NOT NULL DEFAULT 0,
  detail TEXT NOT NULL DEFAULT '',
  started INTEGER NOT NULL,
  ended INTEGER
);

CREATE TABLE exports (
  path TEXT PRIMARY KEY
);
