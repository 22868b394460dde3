-- 153_shift_ties: a sale, its void, a drawer opened without a sale and a
-- basket cleared before payment each belong to one shift: the one open on its
-- register when this till wrote it, noted in its own row by the write itself.
-- A shift's window could not tell them apart: its ends are whole seconds and
-- both of them counted, so a sale in the second one shift closed and the next
-- opened counted in both, and the second drawer expected cash it never held.
-- A row of another till, or one written with no shift open, names none.
--
-- The rows written before take the first shift of their register (by its
-- opening, then by its row) whose window, both ends counted, holds their time:
-- each stays in the shift that counted it first, and leaves the next. A window
-- that opens in the second an earlier shift of its register closed starts
-- after that second. The rows a history reset archived go the same way among
-- the shifts archived with them, so a restore brings them back whole.

ALTER TABLE sales ADD COLUMN shift_id TEXT;
ALTER TABLE sales ADD COLUMN void_shift_id TEXT;
ALTER TABLE no_sale_events ADD COLUMN shift_id TEXT;
ALTER TABLE cleared_baskets ADD COLUMN shift_id TEXT;

-- The history reset's twins.
ALTER TABLE sales_archive ADD COLUMN shift_id TEXT;
ALTER TABLE sales_archive ADD COLUMN void_shift_id TEXT;
ALTER TABLE no_sale_events_archive ADD COLUMN shift_id TEXT;
ALTER TABLE cleared_baskets_archive ADD COLUMN shift_id TEXT;

-- Each shift's window as datetime() reads it, one still open ending past all
-- times; shares_opening when an earlier shift of its register (by opening,
-- then by row) was still open in its opening second. The shifts of a history
-- reset's batches go with their own batch's rows (batch '' is the live books).
CREATE TEMP TABLE shift_windows_153 AS
SELECT id, batch, register_id, opened, closed, rid,
       COALESCE(MAX(closed) OVER (PARTITION BY batch, register_id ORDER BY opened, rid
                                  ROWS BETWEEN UNBOUNDED PRECEDING AND 1 PRECEDING) >= opened, 0) AS shares_opening
  FROM (SELECT id, '' AS batch, register_id, rowid AS rid, datetime(opened_at) AS opened,
               COALESCE(datetime(NULLIF(closed_at, '')), '9999-12-31 23:59:59') AS closed
          FROM shifts
        UNION ALL
        SELECT id, reset_batch_id, register_id, rowid, datetime(opened_at),
               COALESCE(datetime(NULLIF(closed_at, '')), '9999-12-31 23:59:59')
          FROM shifts_archive);
CREATE INDEX temp.shift_windows_153_at ON shift_windows_153 (batch, register_id, opened, rid);

-- A sale's shift, found shift by shift through the register and time index
-- (a sale's row by row would take twice as long over a million of them).
UPDATE sales SET shift_id = w.id
  FROM temp.shift_windows_153 w
 WHERE w.batch = '' AND sales.register_id = w.register_id
   AND datetime(sales.completed_at) >= w.opened AND datetime(sales.completed_at) <= w.closed
   AND (NOT w.shares_opening OR datetime(sales.completed_at) > w.opened);

-- A void's, a drawer opening's, a cleared basket's and an archived row's,
-- row by row: the last shift of its register started by its time (after the
-- opening second it shares), unless it had closed before.
UPDATE sales SET void_shift_id = (
    SELECT w.id FROM (SELECT id, closed FROM temp.shift_windows_153
                       WHERE batch = '' AND register_id = sales.register_id
                         AND opened <= datetime(COALESCE(sales.voided_at, sales.created_at)) AND (opened < datetime(COALESCE(sales.voided_at, sales.created_at)) OR NOT shares_opening)
                       ORDER BY opened DESC, rid DESC LIMIT 1) w
     WHERE w.closed >= datetime(COALESCE(sales.voided_at, sales.created_at)))
 WHERE status = 'voided';

UPDATE no_sale_events SET shift_id = (
    SELECT w.id FROM (SELECT id, closed FROM temp.shift_windows_153
                       WHERE batch = '' AND register_id = no_sale_events.register_id
                         AND opened <= datetime(no_sale_events.created_at) AND (opened < datetime(no_sale_events.created_at) OR NOT shares_opening)
                       ORDER BY opened DESC, rid DESC LIMIT 1) w
     WHERE w.closed >= datetime(no_sale_events.created_at));

UPDATE cleared_baskets SET shift_id = (
    SELECT w.id FROM (SELECT id, closed FROM temp.shift_windows_153
                       WHERE batch = '' AND register_id = cleared_baskets.register_id
                         AND opened <= datetime(cleared_baskets.created_at) AND (opened < datetime(cleared_baskets.created_at) OR NOT shares_opening)
                       ORDER BY opened DESC, rid DESC LIMIT 1) w
     WHERE w.closed >= datetime(cleared_baskets.created_at));

UPDATE sales_archive SET shift_id = (
    SELECT w.id FROM (SELECT id, closed FROM temp.shift_windows_153
                       WHERE batch = sales_archive.reset_batch_id AND register_id = sales_archive.register_id
                         AND opened <= datetime(sales_archive.completed_at) AND (opened < datetime(sales_archive.completed_at) OR NOT shares_opening)
                       ORDER BY opened DESC, rid DESC LIMIT 1) w
     WHERE w.closed >= datetime(sales_archive.completed_at));

UPDATE sales_archive SET void_shift_id = (
    SELECT w.id FROM (SELECT id, closed FROM temp.shift_windows_153
                       WHERE batch = sales_archive.reset_batch_id AND register_id = sales_archive.register_id
                         AND opened <= datetime(COALESCE(sales_archive.voided_at, sales_archive.created_at)) AND (opened < datetime(COALESCE(sales_archive.voided_at, sales_archive.created_at)) OR NOT shares_opening)
                       ORDER BY opened DESC, rid DESC LIMIT 1) w
     WHERE w.closed >= datetime(COALESCE(sales_archive.voided_at, sales_archive.created_at)))
 WHERE status = 'voided';

UPDATE no_sale_events_archive SET shift_id = (
    SELECT w.id FROM (SELECT id, closed FROM temp.shift_windows_153
                       WHERE batch = no_sale_events_archive.reset_batch_id AND register_id = no_sale_events_archive.register_id
                         AND opened <= datetime(no_sale_events_archive.created_at) AND (opened < datetime(no_sale_events_archive.created_at) OR NOT shares_opening)
                       ORDER BY opened DESC, rid DESC LIMIT 1) w
     WHERE w.closed >= datetime(no_sale_events_archive.created_at));

UPDATE cleared_baskets_archive SET shift_id = (
    SELECT w.id FROM (SELECT id, closed FROM temp.shift_windows_153
                       WHERE batch = cleared_baskets_archive.reset_batch_id AND register_id = cleared_baskets_archive.register_id
                         AND opened <= datetime(cleared_baskets_archive.created_at) AND (opened < datetime(cleared_baskets_archive.created_at) OR NOT shares_opening)
                       ORDER BY opened DESC, rid DESC LIMIT 1) w
     WHERE w.closed >= datetime(cleared_baskets_archive.created_at));

DROP TABLE temp.shift_windows_153;

-- A shift's figures are read by its own rows.
CREATE INDEX idx_sales_shift ON sales (shift_id) WHERE shift_id IS NOT NULL;
CREATE INDEX idx_sales_void_shift ON sales (void_shift_id) WHERE void_shift_id IS NOT NULL;
CREATE INDEX idx_no_sale_events_shift ON no_sale_events (shift_id) WHERE shift_id IS NOT NULL;
CREATE INDEX idx_cleared_baskets_shift ON cleared_baskets (shift_id) WHERE shift_id IS NOT NULL;
