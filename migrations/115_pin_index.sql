-- 115_pin_index: finds the member of staff a typed PIN belongs to without a
-- key derivation per account. One row per user: the HMAC-SHA-256 of the
-- user's PIN under the till's own index key (a key file beside the database,
-- never in it), which key made it, and the PIN hash it was made for. A row
-- whose key or hash is no longer the current one says nothing: that user is
-- found by trying the hash, as before, and the row is made again at the next
-- sign-in. The PIN hashes in users stay the only proof of a PIN.

CREATE TABLE pin_index (
    user_id TEXT PRIMARY KEY REFERENCES users (id) ON DELETE CASCADE,
    tag TEXT NOT NULL,
    key_id TEXT NOT NULL,
    pin_hash TEXT NOT NULL
);

CREATE INDEX idx_pin_index_tag ON pin_index (tag);
