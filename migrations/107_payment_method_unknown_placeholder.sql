-- 107_payment_method_unknown_placeholder: placeholder tenders made for method
-- ids the till did not know were once typed 'cash', which counted them as
-- drawer cash. They become 'unknown'; the real cash tender keeps its type.

UPDATE payment_methods SET type = 'unknown'
WHERE type = 'cash' AND id <> 'cash' AND plugin_id IS NULL AND sort_order = 0
  AND (name = id OR name = id || '~' || id);
