#pragma once
// How often the process's databases reached the disk, and how often a write
// transaction was asked for: for tests and benchmarks that measure what one
// operation costs in syncs, and tests that wait for a writer to queue.

#include <cstdint>

namespace cv::db {

// Write transactions committed so far on every connection this package
// opened, autocommitted statements included; reads and rollbacks count
// nothing. Thread-safe.
uint64_t CommitsSoFar();

// Write transactions asked for so far on every pool of this package, counted
// as each is asked for, before it takes its turn among the pool's writers and
// SQLite's lock: a test sees a writer waiting for a lock another holds.
// Thread-safe.
uint64_t WriteBeginsSoFar();

// Checkpoints of the write-ahead log the pools' checkpointers ran so far (a
// commit that takes the log past its size leaves its checkpoint to them),
// each counted once its checkpointer is done with it, the log started over
// after it where it could be. Thread-safe.
uint64_t CheckpointsSoFar();

// Whether the calling thread is a pool's checkpointer: for the counts of
// tests and benchmarks that tell a checkpoint's syncs, which run beside the
// writes, from the writes' own. Thread-safe.
bool OnCheckpointerThread();

// While one lives, no checkpointer starts a checkpoint (one already running
// ends as it would): for tests that look at what a commit left in the log.
// The held checkpoints run once the last goes. Thread-safe.
class CheckpointsHeld {
 public:
  CheckpointsHeld();
  ~CheckpointsHeld();
  CheckpointsHeld(const CheckpointsHeld&) = delete;
  CheckpointsHeld& operator=(const CheckpointsHeld&) = delete;
};

}  // namespace cv::db
