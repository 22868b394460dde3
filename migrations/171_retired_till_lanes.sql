-- 171_retired_till_lanes: the receipt lane a till had when it left the
-- roster, so that a till that proves it was that till (it joined again)
-- may still push the sales it numbered in it, and no other till may. The
-- tills that left before this kept no lane: the one their sales here were
-- numbered in stands for it.
ALTER TABLE retired_tills ADD COLUMN receipt_prefix TEXT NOT NULL DEFAULT '';

UPDATE retired_tills SET receipt_prefix = COALESCE(
    (SELECT rtrim(s.receipt_no, '0123456789') FROM sales s WHERE s.till_id = retired_tills.id LIMIT 1), '');
