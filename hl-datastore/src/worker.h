// The datastore worker: the one thread that owns an event database's connection.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "hl/datastore/datastore.h"
#include "hl/datastore/sqlite.h"
#include "hl/models/result.h"
#include "request_queue.h"

namespace hl::datastore {

// The batching rule. Tests shorten the interval; the program uses the defaults.
struct WorkerTuning {
  // Commit once the open transaction is older than this. A quiet worker wakes at this mark
  // too, so that acknowledged writes do not wait for the next request.
  std::chrono::nanoseconds commit_interval = std::chrono::seconds(15);
  // Commit once more than this many events wait in the open transaction.
  uint64_t max_uncommitted_events = 100;
  // While commits fail, how often the answered writes waiting in the redo log are tried again
  // when no request comes.
  std::chrono::nanoseconds retry_interval = std::chrono::seconds(1);
  // Free bytes on the database's disk from which commits are batched again after a failure.
  uint64_t room_to_spare = 4 << 20;
  // Tests only: the free bytes on the database's disk, in place of asking the file system.
  std::function<uint64_t()> free_bytes;
  // Tests only: when set and it answers true, SQLite's commit hook turns a commit into a
  // rollback, as a failing disk would.
  std::function<bool()> refuse_commit;
  // Tests only: runs on the worker's thread and connection after each request is served, so
  // that a test can set SQLite limits for the next request or roll the transaction back.
  std::function<void(sqlite3*)> after_request;
  // A database file's write-ahead log, in pages, past which new range reads wait until the
  // log has been checkpointed whole (see ReaderPool).
  int wal_pages_before_readers_wait = 4096;
  // Tests only: runs on the requester's thread between a range read's plan and its snapshot.
  std::function<void()> before_snapshot;
  // Tests only: runs on a reader connection after its snapshot is taken, before it reads.
  std::function<void(sqlite3*)> before_read;
};

// Starts a worker thread with `tuning` and returns its handle (Datastore::spawn_worker with
// the defaults).
Datastore spawn_worker_tuned(DatastoreMethod method, DatastoreOptions options, WorkerTuning tuning);

// The body of the worker thread; returns when the worker ends.
// `commits` (may be null) counts the commits begun, for the handle's readers; `started` (may
// be null) learns how the start ended.
void datastore_worker(hl::Receiver<QueuedRequest> requests, std::shared_ptr<Doorbell> doorbell,
                      std::shared_ptr<std::atomic<uint64_t>> commits, std::shared_ptr<ReaderPool> readers,
                      std::shared_ptr<detail::StartOutcome> started, DatastoreMethod method, DatastoreOptions options,
                      WorkerTuning tuning);

// PRAGMA quick_check(20) on a read-only connection of its own: no problems gives an empty
// list; a corrupt file or one that is not a database gives that error's text as the list.
hl::Result<std::vector<std::string>, sqlite::Error> run_quick_check(const std::string& path);

}  // namespace hl::datastore
