-- 037_yuzde_usulu_pool_collections: money collected into a percentage-method
-- service-charge pool, and the payouts to workers of tips, service charges and
-- such a pool. The store only keeps what the manager enters. local_date is the
-- local calendar day of the recorded instant, written with the row ('' when
-- the instant cannot be read). Users have no foreign key: a payout outlives
-- the worker's account. Each has its history-reset twin.

CREATE TABLE yuzde_usulu_pool_collections (
    id TEXT PRIMARY KEY,
    amount_minor INTEGER NOT NULL,
    collected_at TEXT NOT NULL,
    basis_note TEXT NOT NULL DEFAULT '',
    recorded_by TEXT NOT NULL,
    local_date TEXT NOT NULL DEFAULT ''
);

CREATE INDEX idx_yuzde_usulu_pool_collections_local_date ON yuzde_usulu_pool_collections (local_date);

CREATE TABLE yuzde_usulu_pool_collections_archive (
    id TEXT NOT NULL,
    amount_minor INTEGER NOT NULL,
    collected_at TEXT NOT NULL,
    basis_note TEXT NOT NULL DEFAULT '',
    recorded_by TEXT NOT NULL,
    local_date TEXT NOT NULL DEFAULT '',
    reset_batch_id TEXT NOT NULL REFERENCES reset_batches (id)
);

CREATE INDEX idx_yuzde_usulu_pool_collections_archive_batch ON yuzde_usulu_pool_collections_archive (reset_batch_id);

CREATE TABLE worker_allocations (
    id TEXT PRIMARY KEY,
    source_type TEXT NOT NULL CHECK (source_type IN ('tip', 'service_charge', 'yuzde_usulu_pool')),
    source_id TEXT NOT NULL DEFAULT '',
    cashier_id TEXT NOT NULL,
    amount_minor INTEGER NOT NULL,
    allocated_at TEXT NOT NULL,
    note TEXT NOT NULL DEFAULT '',
    local_date TEXT NOT NULL DEFAULT ''
);

CREATE INDEX idx_worker_allocations_cashier ON worker_allocations (cashier_id);
CREATE INDEX idx_worker_allocations_source ON worker_allocations (source_type, source_id);
CREATE INDEX idx_worker_allocations_allocated_at ON worker_allocations (allocated_at);
CREATE INDEX idx_worker_allocations_source_local_date ON worker_allocations (source_type, local_date);

CREATE TABLE worker_allocations_archive (
    id TEXT NOT NULL,
    source_type TEXT NOT NULL CHECK (source_type IN ('tip', 'service_charge', 'yuzde_usulu_pool')),
    source_id TEXT NOT NULL DEFAULT '',
    cashier_id TEXT NOT NULL,
    amount_minor INTEGER NOT NULL,
    allocated_at TEXT NOT NULL,
    note TEXT NOT NULL DEFAULT '',
    local_date TEXT NOT NULL DEFAULT '',
    reset_batch_id TEXT NOT NULL REFERENCES reset_batches (id)
);

CREATE INDEX idx_worker_allocations_archive_batch ON worker_allocations_archive (reset_batch_id);
