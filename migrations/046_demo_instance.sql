-- 046_demo_instance: the marker of a database prepared as a public
-- demonstration instance. At most one row (id 1); the till itself never
-- writes it, and it never travels to another till.

CREATE TABLE demo_instance (
    id INTEGER PRIMARY KEY CHECK (id = 1)
);
