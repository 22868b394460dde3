-- 165_customers_name_index: the customer lists (the data card's search, the
-- promotions' picker) show the first matches by name. An index of the live
-- customers in name order that holds what the searches compare and show lets
-- a list walk to its last row and stop, where each read matched and sorted
-- every customer (13 ms at 100,000 customers before a single name showed).
CREATE INDEX IF NOT EXISTS idx_customers_name ON customers (name, phone, email, id) WHERE name <> '';
