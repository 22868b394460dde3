-- 108_number_series: the last number issued per series. It outlives the
-- clearing of sales history, so a number is never issued twice. Receipt
-- numbers use kind 'receipt' with the till's receipt prefix as the series.

CREATE TABLE number_series (
    kind TEXT NOT NULL,
    series TEXT NOT NULL,
    last INTEGER NOT NULL,
    period TEXT NOT NULL DEFAULT '',
    PRIMARY KEY (kind, series)
);
