-- 097_promotions_dangling_customer: a promotion reserved for a customer who
-- no longer exists is switched off and unlinked, never left open to
-- everybody while active.

UPDATE promotions
   SET is_active = 0, customer_id = NULL
 WHERE customer_id IS NOT NULL
   AND NOT EXISTS (SELECT 1 FROM customers c WHERE c.id = promotions.customer_id);
