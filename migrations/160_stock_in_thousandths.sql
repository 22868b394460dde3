-- 160_stock_in_thousandths: stock is counted and weighed in thousandths, and
-- balances are now kept as such (each change added to the balance's count of
-- thousandths). A balance or movement stored before kept the binary fraction
-- of its sums: a weighed item sold and refunded in parts stood at
-- -0.00000000000000011 ("In stock -0", short of stock, predicted to run out)
-- where its goods all came back. Each is set to the thousandth it stands for;
-- what it means is unchanged.

UPDATE inventory SET quantity = CAST(ROUND(quantity * 1000) AS INTEGER) / 1000.0
WHERE quantity <> CAST(ROUND(quantity * 1000) AS INTEGER) / 1000.0;

UPDATE stock_movements SET quantity = CAST(ROUND(quantity * 1000) AS INTEGER) / 1000.0
WHERE quantity <> CAST(ROUND(quantity * 1000) AS INTEGER) / 1000.0;
