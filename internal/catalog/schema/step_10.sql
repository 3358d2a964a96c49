-- What a rescan reads of the catalogued files and their links changes only
-- with what three counters count together: photo_order_version every photo
-- added or removed, triage_version every link added or removed and every
-- change of a link's photo or presence or of a photo's status, and this one
-- every other change of what a rescan reads: a photo's ID, path key, size,
-- modification time or status, a link's source, photo, relative path or
-- presence. The known files of a source kept from one scan serve the next
-- only while all three stand still. Adding a photo or a link, the writes of
-- every import, thus moves no counter of its own.
CREATE TABLE known_files_version (
  id INTEGER PRIMARY KEY CHECK (id = 1),
  changes INTEGER NOT NULL
);

INSERT INTO known_files_version (id, changes) VALUES (1, 0);

CREATE TRIGGER known_photo_edit AFTER UPDATE OF id, path_key, size, modified, status ON photos
WHEN old.id IS NOT new.id OR old.path_key IS NOT new.path_key OR old.size IS NOT new.size
  OR old.modified IS NOT new.modified OR old.status IS NOT new.status BEGIN
  UPDATE known_files_version SET changes = changes + 1 WHERE id = 1;
END;
CREATE TRIGGER known_link_edit AFTER UPDATE OF root_id, photo_id, relative, present ON root_photos
WHEN old.root_id IS NOT new.root_id OR old.photo_id IS NOT new.photo_id
  OR old.relative IS NOT new.relative OR old.present IS NOT new.present BEGIN
  UPDATE known_files_version SET changes = changes + 1 WHERE id = 1;
END;
