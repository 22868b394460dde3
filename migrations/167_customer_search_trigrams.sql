-- 167_customer_search_trigrams: a customer search for a fragment few
-- customers hold (the data card's search, the promotions' picker) read every
-- customer, as a fragment of a folded name, a phone or an e-mail matches
-- anywhere in it: 21-23 ms at 100,000 customers for "1234". A trigram index
-- over the texts the searches compare lets them read only the customers that
-- hold every run of three characters of the fragment, then compare those as
-- before.
--
-- customer_search holds, for each customer, the search fold of the name, the
-- phone and the e-mail with A-Z folded to a-z (what LIKE ignores), a line
-- each. Its trigram tokenizer keeps the text as given (the fold is ours), and
-- it keeps no positions: a search asks it by GLOB, which it answers from its
-- trigrams and checks against the stored text. customer_search_rows numbers
-- the customers for it: a customer's own rowid may change in a VACUUM, an
-- INTEGER PRIMARY KEY never does.
--
-- customer_search_texts says what the index holds for a customer. The
-- triggers keep both exact in the statement that writes a customer,
-- whichever path writes it (the data card, an import, an erasure, the sync
-- from the cloud or the main till, the demo's seed). An insert first clears
-- whatever a row of the same id left (a REPLACE deletes without its trigger
-- unless recursive triggers are on).

CREATE TABLE customer_search_rows (
    n INTEGER PRIMARY KEY,
    customer_id TEXT NOT NULL UNIQUE
);

CREATE VIRTUAL TABLE customer_search USING fts5(body, tokenize = 'trigram case_sensitive 1', detail = none);

-- What the index holds for a numbered customer.
CREATE VIEW customer_search_texts AS
SELECT r.n AS n, c.id AS customer_id,
       cv_search_fold(c.name) || char(10) || lower(COALESCE(c.phone, '')) || char(10) ||
           lower(COALESCE(c.email, '')) AS body
FROM customer_search_rows r JOIN customers c ON c.id = r.customer_id;

CREATE TRIGGER trg_customer_search_ins AFTER INSERT ON customers
BEGIN
    DELETE FROM customer_search WHERE rowid = (SELECT n FROM customer_search_rows WHERE customer_id = NEW.id);
    INSERT OR IGNORE INTO customer_search_rows (customer_id) VALUES (NEW.id);
    INSERT INTO customer_search (rowid, body) SELECT n, body FROM customer_search_texts WHERE customer_id = NEW.id;
END;

CREATE TRIGGER trg_customer_search_upd AFTER UPDATE OF id, name, phone, email ON customers
BEGIN
    DELETE FROM customer_search WHERE rowid = (SELECT n FROM customer_search_rows WHERE customer_id = OLD.id);
    DELETE FROM customer_search_rows WHERE customer_id = OLD.id;
    DELETE FROM customer_search WHERE rowid = (SELECT n FROM customer_search_rows WHERE customer_id = NEW.id);
    INSERT OR IGNORE INTO customer_search_rows (customer_id) VALUES (NEW.id);
    INSERT INTO customer_search (rowid, body) SELECT n, body FROM customer_search_texts WHERE customer_id = NEW.id;
END;

CREATE TRIGGER trg_customer_search_del AFTER DELETE ON customers
BEGIN
    DELETE FROM customer_search WHERE rowid = (SELECT n FROM customer_search_rows WHERE customer_id = OLD.id);
    DELETE FROM customer_search_rows WHERE customer_id = OLD.id;
END;

INSERT INTO customer_search_rows (customer_id) SELECT id FROM customers ORDER BY rowid;
INSERT INTO customer_search (rowid, body) SELECT n, body FROM customer_search_texts;
