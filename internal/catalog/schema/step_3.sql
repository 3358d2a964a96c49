CREATE TABLE review_version (
  id INTEGER PRIMARY KEY CHECK (id = 1),
  rules INTEGER NOT NULL,
  embeddings INTEGER NOT NULL
);

INSERT INTO review_version (id, rules, embeddings) VALUES (1, 0, 0);

CREATE TRIGGER review_rules_add AFTER INSERT ON categories BEGIN
  UPDATE review_version SET rules = rules + 1 WHERE id = 1;
END;
CREATE TRIGGER review_rules_edit AFTER UPDATE ON categories BEGIN
  UPDATE review_version SET rules = rules + 1 WHERE id = 1;
END;
CREATE TRIGGER review_rules_remove AFTER DELETE ON categories BEGIN
  UPDATE review_version SET rules = rules + 1 WHERE id = 1;
END;

CREATE TRIGGER review_example_add AFTER INSERT ON examples BEGIN
  UPDATE review_version SET rules = rules + 1 WHERE id = 1;
END;
CREATE TRIGGER review_example_edit AFTER UPDATE ON examples BEGIN
  UPDATE review_version SET rules = rules + 1 WHERE id = 1;
END;
CREATE TRIGGER review_example_remove AFTER DELETE ON examples BEGIN
  UPDATE review_version SET rules = rules + 1 WHERE id = 1;
END;

CREATE TRIGGER review_embeddings_add AFTER INSERT ON embeddings BEGIN
  UPDATE review_version SET embeddings = embeddings + 1 WHERE id = 1;
END;
CREATE TRIGGER review_embeddings_edit AFTER UPDATE ON embeddings BEGIN
  UPDATE review_version SET embeddings = embeddings + 1 WHERE id = 1;
END;
CREATE TRIGGER review_embeddings_remove AFTER DELETE ON embeddings BEGIN
  UPDATE review_version SET embeddings = embeddings + 1 WHERE id = 1;
END;

DROP INDEX by_embedding_space;
CREATE INDEX by_embedding_space ON embeddings(space, photo_id);

CREATE TABLE analysis_failures (
  photo_id TEXT PRIMARY KEY REFERENCES photos(id) ON DELETE CASCADE,
  space TEXT NOT NULL,
  problem TEXT NOT NULL
);
