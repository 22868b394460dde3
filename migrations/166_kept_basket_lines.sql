-- 166_kept_basket_lines: the kept basket's lines, one row each, so that a
-- change of the basket writes what changed (the line scanned, the line
-- removed) and the basket's own row, never the whole basket again. ord is
-- the line's place among the lines and its key: a line added later takes a
-- higher one, so its row goes at the table's end (one page written, where a
-- random key's row falls into any page and splits it); line_key is the
-- line's key, line the line as a held sale's snapshot writes it. The kept
-- basket's payload holds the rest of the basket; a payload of an earlier
-- build that holds its lines still reads as it was, and its next write moves
-- them here.
CREATE TABLE kept_basket_lines (
    ord INTEGER PRIMARY KEY,
    line_key TEXT NOT NULL,
    line TEXT NOT NULL
);
