-- Running counts for the statistics, kept by triggers in the same
-- transaction as every write they count, so that they can never disagree
-- with the rows: the number of photos and of photos with a tag, each
-- category's photos, the tags of each tagger, and the distances of the
-- categorized photos in bins of 1/4096 (the bin is floor(distance * 4096),
-- an exact product, written out since CAST truncates towards zero).

CREATE TABLE photo_counts (
  id INTEGER PRIMARY KEY CHECK (id = 1),
  photos INTEGER NOT NULL,
  tagged INTEGER NOT NULL
);

CREATE TABLE category_counts (
  category_id TEXT PRIMARY KEY,
  photos INTEGER NOT NULL
) WITHOUT ROWID;

CREATE TABLE distance_counts (
  bin INTEGER PRIMARY KEY,
  photos INTEGER NOT NULL,
  total REAL NOT NULL
);

CREATE TABLE tag_counts (
  source TEXT PRIMARY KEY,
  tags INTEGER NOT NULL
) WITHOUT ROWID;

-- The distances of one bin, for the values the bins alone cannot place.
CREATE INDEX by_categorized_distance ON photos(distance)
WHERE category_id IS NOT NULL AND distance IS NOT NULL;

INSERT INTO photo_counts (id, photos, tagged)
VALUES (1, (SELECT count(*) FROM photos), (SELECT count(DISTINCT photo_id) FROM tags));

INSERT INTO category_counts (category_id, photos)
SELECT category_id, count(*) FROM photos WHERE category_id IS NOT NULL GROUP BY category_id;

INSERT INTO distance_counts (bin, photos, total)
SELECT bin, count(*), total(distance) FROM (
  SELECT CAST(distance * 4096 AS INTEGER) - (distance * 4096 < CAST(distance * 4096 AS INTEGER))
    AS bin, distance
  FROM photos WHERE category_id IS NOT NULL AND distance IS NOT NULL)
GROUP BY bin;

INSERT INTO tag_counts (source, tags) SELECT source, count(*) FROM tags GROUP BY source;

CREATE TRIGGER counts_photo_add AFTER INSERT ON photos BEGIN
  UPDATE photo_counts SET photos = photos + 1 WHERE id = 1;
  INSERT INTO category_counts (category_id, photos)
  SELECT new.category_id, 1 WHERE new.category_id IS NOT NULL
  ON CONFLICT (category_id) DO UPDATE SET photos = photos + 1;
  INSERT INTO distance_counts (bin, photos, total)
  SELECT CAST(new.distance * 4096 AS INTEGER)
      - (new.distance * 4096 < CAST(new.distance * 4096 AS INTEGER)), 1, new.distance
  WHERE new.category_id IS NOT NULL AND new.distance IS NOT NULL
  ON CONFLICT (bin) DO UPDATE SET photos = photos + 1, total = total + excluded.total;
END;

CREATE TRIGGER counts_photo_remove AFTER DELETE ON photos BEGIN
  UPDATE photo_counts SET photos = photos - 1 WHERE id = 1;
  UPDATE category_counts SET photos = photos - 1 WHERE category_id = old.category_id;
  DELETE FROM category_counts WHERE category_id = old.category_id AND photos = 0;
  UPDATE distance_counts SET photos = photos - 1, total = total - old.distance
  WHERE old.category_id IS NOT NULL AND bin = CAST(old.distance * 4096 AS INTEGER)
      - (old.distance * 4096 < CAST(old.distance * 4096 AS INTEGER));
  -- An empty bin goes, and with it whatever rounding its total gathered.
  DELETE FROM distance_counts WHERE photos = 0 AND bin = CAST(old.distance * 4096 AS INTEGER)
      - (old.distance * 4096 < CAST(old.distance * 4096 AS INTEGER));
END;

CREATE TRIGGER counts_photo_edit AFTER UPDATE OF category_id, distance ON photos
WHEN old.category_id IS NOT new.category_id OR old.distance IS NOT new.distance BEGIN
  UPDATE category_counts SET photos = photos - 1
  WHERE category_id = old.category_id AND old.category_id IS NOT new.category_id;
  DELETE FROM category_counts WHERE category_id = old.category_id AND photos = 0;
  INSERT INTO category_counts (category_id, photos)
  SELECT new.category_id, 1
  WHERE new.category_id IS NOT NULL AND old.category_id IS NOT new.category_id
  ON CONFLICT (category_id) DO UPDATE SET photos = photos + 1;
  UPDATE distance_counts SET photos = photos - 1, total = total - old.distance
  WHERE old.category_id IS NOT NULL AND bin = CAST(old.distance * 4096 AS INTEGER)
      - (old.distance * 4096 < CAST(old.distance * 4096 AS INTEGER));
  DELETE FROM distance_counts WHERE photos = 0 AND bin = CAST(old.distance * 4096 AS INTEGER)
      - (old.distance * 4096 < CAST(old.distance * 4096 AS INTEGER));
  INSERT INTO distance_counts (bin, photos, total)
  SELECT CAST(new.distance * 4096 AS INTEGER)
      - (new.distance * 4096 < CAST(new.distance * 4096 AS INTEGER)), 1, new.distance
  WHERE new.category_id IS NOT NULL AND new.distance IS NOT NULL
  ON CONFLICT (bin) DO UPDATE SET photos = photos + 1, total = total + excluded.total;
END;

CREATE TRIGGER counts_tag_add AFTER INSERT ON tags BEGIN
  INSERT INTO tag_counts (source, tags) VALUES (new.source, 1)
  ON CONFLICT (source) DO UPDATE SET tags = tags + 1;
  UPDATE photo_counts SET tagged = tagged + 1 WHERE id = 1
  AND NOT EXISTS (SELECT 1 FROM tags WHERE photo_id = new.photo_id AND rowid <> new.rowid);
END;

CREATE TRIGGER counts_tag_remove AFTER DELETE ON tags BEGIN
  UPDATE tag_counts SET tags = tags - 1 WHERE source = old.source;
  DELETE FROM tag_counts WHERE source = old.source AND tags = 0;
  UPDATE photo_counts SET tagged = tagged - 1 WHERE id = 1
  AND NOT EXISTS (SELECT 1 FROM tags WHERE photo_id = old.photo_id);
END;

CREATE TRIGGER counts_tag_edit AFTER UPDATE OF photo_id, source ON tags
WHEN old.photo_id IS NOT new.photo_id OR old.source IS NOT new.source BEGIN
  UPDATE tag_counts SET tags = tags - 1 WHERE source = old.source;
  DELETE FROM tag_counts WHERE source = old.source AND tags = 0;
  INSERT INTO tag_counts (source, tags) VALUES (new.source, 1)
  ON CONFLICT (source) DO UPDATE SET tags = tags + 1;
  UPDATE photo_counts SET tagged = tagged - 1 WHERE id = 1 AND old.photo_id IS NOT new.photo_id
  AND NOT EXISTS (SELECT 1 FROM tags WHERE photo_id = old.photo_id);
  UPDATE photo_counts SET tagged = tagged + 1 WHERE id = 1 AND old.photo_id IS NOT new.photo_id
  AND NOT EXISTS (SELECT 1 FROM tags WHERE photo_id = new.photo_id AND rowid <> new.rowid);
END;

-- Tag filters of photo pages look photos up by tag name, and keep what they
-- found until tag_version moves: every tag added, removed or changed counts.
CREATE INDEX by_tag_name ON tags(name, photo_id);

CREATE TABLE tag_version (
  id INTEGER PRIMARY KEY CHECK (id = 1),
  changes INTEGER NOT NULL
);

INSERT INTO tag_version (id, changes) VALUES (1, 0);

CREATE TRIGGER tag_version_add AFTER INSERT ON tags BEGIN
  UPDATE tag_version SET changes = changes + 1 WHERE id = 1;
END;
CREATE TRIGGER tag_version_edit AFTER UPDATE OF photo_id, name ON tags BEGIN
  UPDATE tag_version SET changes = changes + 1 WHERE id = 1;
END;
CREATE TRIGGER tag_version_remove AFTER DELETE ON tags BEGIN
  UPDATE tag_version SET changes = changes + 1 WHERE id = 1;
END;

-- The review queue's candidates change with the photos' order keys and
-- categories (photo_order_version) and with what this counts: a photo's
-- status, problem, manual mark or assigned space, its links' presence and
-- its analysis failures.
CREATE TABLE triage_version (
  id INTEGER PRIMARY KEY CHECK (id = 1),
  changes INTEGER NOT NULL
);

INSERT INTO triage_version (id, changes) VALUES (1, 0);

CREATE TRIGGER triage_photo_edit AFTER UPDATE OF status, problem, manual, assigned_space ON photos
WHEN old.status IS NOT new.status OR old.problem IS NOT new.problem
  OR old.manual IS NOT new.manual OR old.assigned_space IS NOT new.assigned_space BEGIN
  UPDATE triage_version SET changes = changes + 1 WHERE id = 1;
END;
CREATE TRIGGER triage_link_add AFTER INSERT ON root_photos BEGIN
  UPDATE triage_version SET changes = changes + 1 WHERE id = 1;
END;
CREATE TRIGGER triage_link_edit AFTER UPDATE OF photo_id, present ON root_photos
WHEN old.photo_id IS NOT new.photo_id OR old.present IS NOT new.present BEGIN
  UPDATE triage_version SET changes = changes + 1 WHERE id = 1;
END;
CREATE TRIGGER triage_link_remove AFTER DELETE ON root_photos BEGIN
  UPDATE triage_version SET changes = changes + 1 WHERE id = 1;
END;
CREATE TRIGGER triage_failure_add AFTER INSERT ON analysis_failures BEGIN
  UPDATE triage_version SET changes = changes + 1 WHERE id = 1;
END;
CREATE TRIGGER triage_failure_edit AFTER UPDATE ON analysis_failures BEGIN
  UPDATE triage_version SET changes = changes + 1 WHERE id = 1;
END;
CREATE TRIGGER triage_failure_remove AFTER DELETE ON analysis_failures BEGIN
  UPDATE triage_version SET changes = changes + 1 WHERE id = 1;
END;
