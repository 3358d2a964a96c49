-- Everything a rescan reads of the catalogued files below a folder and of
-- their links to the source, so that neither table's rows are visited.
CREATE INDEX known_photos ON photos(path_key, id, size, modified, status);
CREATE INDEX known_links ON root_photos(root_id, photo_id, present, relative);
