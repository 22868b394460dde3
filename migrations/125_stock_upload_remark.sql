-- 124_stock_upload_remark: a new upload stream re-marks the stock rows a
-- thousand at a time, each batch in its own transaction, so a sale never
-- waits behind one long write. remark_after is the last inventory rowid
-- re-marked (NULL when no re-mark is under way); remark_floor the highest
-- mark of the old stream, whose marks go once every row has a new one.

ALTER TABLE stock_upload_state ADD COLUMN remark_after INTEGER;
ALTER TABLE stock_upload_state ADD COLUMN remark_floor INTEGER;
