CREATE INDEX by_name ON photos(name COLLATE NOCASE, id);
CREATE INDEX by_distance ON photos(distance, id);

CREATE TABLE photo_order_version (
  id INTEGER PRIMARY KEY CHECK (id = 1),
  changes INTEGER NOT NULL
);

INSERT INTO photo_order_version (id, changes) VALUES (1, 0);

CREATE TRIGGER photo_order_add AFTER INSERT ON photos BEGIN
  UPDATE photo_order_version SET changes = changes + 1 WHERE id = 1;
END;
CREATE TRIGGER photo_order_edit AFTER UPDATE OF name, processed, distance, category_id ON photos
WHEN old.name IS NOT new.name OR old.processed IS NOT new.processed
  OR old.distance IS NOT new.distance OR old.category_id IS NOT new.category_id BEGIN
  UPDATE photo_order_version SET changes = changes + 1 WHERE id = 1;
END;
CREATE TRIGGER photo_order_remove AFTER DELETE ON photos BEGIN
  UPDATE photo_order_version SET changes = changes + 1 WHERE id = 1;
END;
