-- 146_directive_results_data: what a directive answered beside its message (a
-- customer import's per-row results), kept with its result so that a
-- re-delivered directive is answered the same without running again.

ALTER TABLE directive_results ADD COLUMN data TEXT NOT NULL DEFAULT '';
