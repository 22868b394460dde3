-- 087_customer_import: what matching imported customers needs (the postcode
-- and the folded look-ups), the baseline and tombstone of a customer's import
-- links, the till's own salt and the suppression list that keeps an erased
-- customer from being imported again. Salt, hashes and links stay on the till.

ALTER TABLE customers ADD COLUMN postcode TEXT;

CREATE INDEX idx_customers_email_lower ON customers (lower(email));
CREATE INDEX idx_customers_postcode_fold ON customers (replace(upper(postcode), ' ', ''));

ALTER TABLE import_source_links ADD COLUMN baseline_hash TEXT;
ALTER TABLE import_source_links ADD COLUMN erased_at TEXT;

CREATE INDEX idx_import_source_links_entity_local ON import_source_links (entity, local_id);

CREATE TABLE customer_import_salt (
    id INTEGER PRIMARY KEY CHECK (id = 1),
    salt BLOB NOT NULL
);

-- Keyed hashes of an erased customer's folded e-mail and phone forms; only
-- ever added to.
CREATE TABLE customer_erasure_hashes (
    hash TEXT PRIMARY KEY,
    kind TEXT NOT NULL CHECK (kind IN ('email', 'phone')),
    erased_at TEXT NOT NULL
);
