-- 163_kept_basket_lines: the kept basket's lines, one row each, so that a
-- change of the basket writes what changed (the line scanned, the line
-- removed) and the basket's own row, never the whole basket again. line_key
-- is the line's key, ord its place among the lines (a line added later has
-- a higher one), line the line as a held sale's snapshot writes it. The
-- kept basket's payload holds the rest of the basket; a payload of an
-- earlier build that holds its lines still reads as it was, and its next
-- write moves them here.
CREATE TABLE kept_basket_lines (
    line_key TEXT PRIMARY KEY,
    ord INTEGER NOT NULL,
    line TEXT NOT NULL
) WITHOUT ROWID;
