-- 008_table_claims_till_id: which basket sits at which table. One claim per
-- table in the whole shop. till_id '' is this till's own claim; on the main
-- till the other tills' claims carry their till id (no foreign key: a revoked
-- till's claim stays readable and can expire). Never part of the admin bundle.

CREATE TABLE table_claims (
    table_id TEXT PRIMARY KEY REFERENCES tables (id),
    claimed_at TEXT NOT NULL,
    till_id TEXT NOT NULL DEFAULT ''
);
