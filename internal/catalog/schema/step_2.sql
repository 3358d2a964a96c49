CREATE TABLE duplicate_reviews (
  group_key TEXT PRIMARY KEY,
  decision TEXT NOT NULL,
  keeper TEXT REFERENCES photos(id) ON DELETE CASCADE,
  CHECK ((decision = 'keep' AND keeper IS NOT NULL) OR (decision = 'dismiss' AND keeper IS NULL))
);

CREATE TABLE ocr_documents (
  id INTEGER PRIMARY KEY,
  photo_id TEXT NOT NULL UNIQUE REFERENCES photos(id) ON DELETE CASCADE,
  body TEXT NOT NULL
);

CREATE VIRTUAL TABLE ocr_index USING fts5(
  body,
  content = 'ocr_documents',
  content_rowid = 'id',
  tokenize = 'unicode61 remove_diacritics 2'
);

CREATE TRIGGER ocr_insert AFTER INSERT ON ocr_documents BEGIN
  INSERT INTO ocr_index (rowid, body) VALUES (new.id, new.body);
END;

CREATE TRIGGER ocr_delete AFTER DELETE ON ocr_documents BEGIN
  INSERT INTO ocr_index (ocr_index, rowid, body) VALUES ('delete', old.id, old.body);
END;

CREATE TRIGGER ocr_update AFTER UPDATE OF body ON ocr_documents BEGIN
  INSERT INTO ocr_index (ocr_index, rowid, body) VALUES ('delete', old.id, old.body);
  INSERT INTO ocr_index (rowid, body) VALUES (new.id, new.body);
END;

INSERT INTO ocr_documents (photo_id, body)
SELECT photo_id, group_concat(text, char(10))
FROM tags
WHERE source = 'text' AND trim(text) <> ''
GROUP BY photo_id;
