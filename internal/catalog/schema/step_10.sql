-- What a rescan reads of the catalogued files and their links changes with
-- what this counts: a photo added or removed or a change of its ID, path
-- key, size, modification time or status; a link added or removed or a
-- change of its source, photo, relative path or presence. The known files
-- of a source kept from one scan serve the next only while it stands still.
CREATE TABLE known_files_version (
  id INTEGER PRIMARY KEY CHECK (id = 1),
  changes INTEGER NOT NULL
);

INSERT INTO known_files_version (id, changes) VALUES (1, 0);

CREATE TRIGGER known_photo_add AFTER INSERT ON photos BEGIN
  UPDATE known_files_version SET changes = changes + 1 WHERE id = 1;
END;
CREATE TRIGGER known_photo_edit AFTER UPDATE OF id, path_key, size, modified, status ON photos
WHEN old.id IS NOT new.id OR old.path_key IS NOT new.path_key OR old.size IS NOT new.size
  OR old.modified IS NOT new.modified OR old.status IS NOT new.status BEGIN
  UPDATE known_files_version SET changes = changes + 1 WHERE id = 1;
END;
CREATE TRIGGER known_photo_remove AFTER DELETE ON photos BEGIN
  UPDATE known_files_version SET changes = changes + 1 WHERE id = 1;
END;
CREATE TRIGGER known_link_add AFTER INSERT ON root_photos BEGIN
  UPDATE known_files_version SET changes = changes + 1 WHERE id = 1;
END;
CREATE TRIGGER known_link_edit AFTER UPDATE OF root_id, photo_id, relative, present ON root_photos
WHEN old.root_id IS NOT new.root_id OR old.photo_id IS NOT new.photo_id
  OR old.relative IS NOT new.relative OR old.present IS NOT new.present BEGIN
  UPDATE known_files_version SET changes = changes + 1 WHERE id = 1;
END;
CREATE TRIGGER known_link_remove AFTER DELETE ON root_photos BEGIN
  UPDATE known_files_version SET changes = changes + 1 WHERE id = 1;
END;
