-- 133_order_status_for_main_till: order status changes a till that follows a
-- main till made while the main till could not be reached, kept until the
-- main till takes them. The main till moves a status only forward, so a
-- change that arrives late never undoes a newer one.

CREATE TABLE order_status_for_main_till (
    seq INTEGER PRIMARY KEY AUTOINCREMENT,
    receipt_no TEXT NOT NULL,
    status TEXT NOT NULL,
    actor_id TEXT NOT NULL DEFAULT '',
    changed_at TEXT NOT NULL
);
