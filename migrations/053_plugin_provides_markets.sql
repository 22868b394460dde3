-- 053_plugin_provides_markets
--
-- The capabilities a plug-in declares it provides, and the markets (country
-- codes) it is limited to; no market rows means every market.

CREATE TABLE IF NOT EXISTS plugin_provides (
    plugin_id TEXT NOT NULL REFERENCES plugins (id) ON DELETE CASCADE,
    capability TEXT NOT NULL,
    PRIMARY KEY (plugin_id, capability)
);

CREATE INDEX IF NOT EXISTS idx_plugin_provides_capability ON plugin_provides (capability);

CREATE TABLE IF NOT EXISTS plugin_markets (
    plugin_id TEXT NOT NULL REFERENCES plugins (id) ON DELETE CASCADE,
    market TEXT NOT NULL,
    PRIMARY KEY (plugin_id, market)
);

CREATE INDEX IF NOT EXISTS idx_plugin_markets_market ON plugin_markets (market);
