-- 039_category_image: a category's picture, a path under
-- "/public/assets/category-icons/" or "/public/assets/categories/"; NULL for none.

ALTER TABLE categories ADD COLUMN image_path TEXT;
