-- 172_till_catch_up: on a main till, the tills whose records its books may
-- lack since it was put back from a backup or promoted from a sales copy that
-- lagged. Until such a till has sent what it made since (its push reaches its
-- own newest entry, or its re-join's replay ends), its sales are refunded,
-- voided and held nowhere here, since what it gave back of them may be among
-- what is missing; a manager lets a till gone for good go. The row lives in
-- the books' own file: a copy put back later waits again.
CREATE TABLE till_catch_up (
    till_id    TEXT PRIMARY KEY,
    name       TEXT NOT NULL DEFAULT '',
    cause      TEXT NOT NULL CHECK (cause IN ('restore', 'promotion')),
    since      TEXT NOT NULL,
    held_until TEXT NOT NULL DEFAULT ''
) WITHOUT ROWID;
