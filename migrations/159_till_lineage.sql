-- 159_till_lineage: a till is who it proves to be. A till that joins the
-- main till again names the ids it had in the shop before; the main till
-- keeps one only when the till proves it held it (with a proof made from
-- that id's bearer, which the main till knows by its hash) or when the
-- manager who made the pairing code said which till it replaces.
--
-- On the main till: the tills that are no longer on the roster (revoked,
-- retired by their own re-join, or, on a promoted till, the roster it copied
-- from the main till it followed), with the hashes of their last bearers
-- (none for a copied roster, which never held them). The hashes only check
-- such a proof; no bearer of a till here is ever accepted as a credential.
CREATE TABLE retired_tills (
    id               TEXT PRIMARY KEY,
    name             TEXT NOT NULL DEFAULT '',
    bearer_hash      TEXT,
    bearer_prev_hash TEXT,
    retired_at       TEXT NOT NULL,
    why              TEXT NOT NULL CHECK (why IN ('revoked', 'rejoined', 'promoted'))
) WITHOUT ROWID;

-- A revoked till's former ids become its successor's once it proves itself,
-- so they outlive its roster row: the table is rebuilt without the foreign
-- key that removed them with it. Only the ids a till authenticates under
-- are ever looked up, so those of a till that is gone count for nothing.
CREATE TABLE till_former_ids_new (
    till_id   TEXT NOT NULL,
    former_id TEXT NOT NULL,
    PRIMARY KEY (till_id, former_id)
) WITHOUT ROWID;
INSERT INTO till_former_ids_new (till_id, former_id) SELECT till_id, former_id FROM till_former_ids;
DROP TABLE till_former_ids;
ALTER TABLE till_former_ids_new RENAME TO till_former_ids;

-- On the main till: the highest hold request number ("ask") it took from
-- each till. A hold or release may name a number only so far above it: a
-- number far beyond what the till ever reached (a release forged with the
-- till's bearer at the largest number the wire allows) would give up every
-- later request of that hold and keep it from the till's own refund or void.
CREATE TABLE hold_asks_seen (
    till_id TEXT PRIMARY KEY,
    ask     INTEGER NOT NULL
) WITHOUT ROWID;
