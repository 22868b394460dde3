-- 051_builtin_country_pt: Portugal joins the built-in countries.
--
-- A shop that already made a PT row of its own keeps the values it chose; the
-- row only becomes built-in, and a blank name key gets the built-in one.

INSERT INTO country_settings (code, name_key, currency, currency_symbol, tax_rate_bp, tax_inclusive,
                              archive_min_days, is_builtin, updated_at, default_locale)
VALUES ('PT', 'setup.country.pt', 'EUR', '€', 2300, 1, 3650, 1, '1970-01-01T00:00:00Z', 'pt-PT')
ON CONFLICT (code) DO UPDATE SET
    is_builtin = 1,
    name_key = CASE WHEN TRIM(country_settings.name_key) = '' THEN 'setup.country.pt' ELSE country_settings.name_key END;
