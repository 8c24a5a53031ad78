// ReaderPool: read-only connections on a datastore file beside the worker's connection. The
// range reads that the worker plans, and the exports, run on them, on the requester's thread:
// WAL lets them read while the worker writes, and several of them read at once.
#pragma once

#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

#include "hl/datastore/datastore.h"
#include "hl/datastore/sqlite.h"
#include "sql_store.h"

namespace hl::datastore {

// The number of commits the worker has begun: it is raised before each COMMIT, so that a
// reader whose snapshot was taken while it still reads the planned value holds exactly the
// database the plan was made on.
using CommitCounter = std::atomic<uint64_t>;

class ReaderPool {
 public:
  // Connections kept open while no read needs them.
  static constexpr size_t kIdleReaders = 8;

  // Tests only: `before_snapshot` runs on the requester's thread between a read's plan and its
  // snapshot, `before_read` on the reader connection after its snapshot is taken.
  struct TestHooks {
    std::function<void()> before_snapshot;
    std::function<void(sqlite3*)> before_read;
  };
  ReaderPool(std::filesystem::path path, std::shared_ptr<const CommitCounter> commits, TestHooks hooks = {});
  ReaderPool(const ReaderPool&) = delete;
  ReaderPool& operator=(const ReaderPool&) = delete;

  // Each runs the planned read in a read transaction of its own. When the worker began a commit
  // after the plan was made, the snapshot may hold rows the plan did not see: the read goes
  // without the plan's scan limits, or answers nullopt (plan again) when the snapshot no longer
  // holds the planned bucket. A connection that cannot be opened, or a read that fails, answers
  // an error; a connection that failed is closed rather than kept.
  std::optional<DsResult<std::vector<Event>>> read_events(const response::ReadPlan& plan, std::string_view bucket_id,
                                                          std::optional<uint64_t> limit, EventReadMode mode,
                                                          DataTable* shared = nullptr);
  std::optional<DsResult<int64_t>> count_events(const response::ReadPlan& plan, std::string_view bucket_id);

  // Exports written from one snapshot, whose buckets are read in it; the worker's plan reply
  // came after every answered write was committed. At most kExportsAtOnce are written at a
  // time and the others wait their turn, so that many downloads neither open a connection each
  // nor crowd out the worker for the processor.
  static constexpr size_t kExportsAtOnce = 4;
  DsResult<response::Export> export_json(int32_t schema_version, command::ExportToFile request);
  DsResult<response::ExportCsv> export_csv(int32_t schema_version, command::ExportCsvToFile request);
  // Exports being written now.
  size_t exporting() const;

  // The write-ahead log starts again from its beginning only at a moment when no reader holds
  // a snapshot in it; reads that always overlap would let it grow without end. When it has
  // grown past its limit the worker closes the gate: new reads wait (at most kGateWait) while
  // those running end, the worker checkpoints the whole log, and opens the gate again.
  static constexpr std::chrono::milliseconds kGateWait{2000};
  void close_gate() { gate_closed_.store(true, std::memory_order_release); }
  void open_gate();
  bool gate_closed() const { return gate_closed_.load(std::memory_order_acquire); }
  // The gate is closed and no read runs: no snapshot holds the log.
  bool drained() const;

  // The worker is closing the database: the idle connections close now, and those of reads
  // still running close as their reads end, so that no connection of the pool keeps the file
  // open after the close is answered (Windows moves or removes no file that is open).
  void close();

  // Reads running now.
  size_t active() const { return active_.load(std::memory_order_acquire); }
  // Connections waiting for the next read.
  size_t idle() const;

 private:
  class Lease;
  DsResult<sqlite::Connection> acquire();
  void give_back(sqlite::Connection conn, bool healthy);
  // Opens the read transaction. False when a commit began since the plan.
  DsResult<bool> begin_snapshot(Lease& lease, uint64_t planned_commits);
  // Whether the snapshot holds bucket row `bid` under the name `bucket_id`.
  DsResult<bool> bucket_in_snapshot(Lease& lease, int64_t bid, std::string_view bucket_id);
  void end_snapshot(Lease& lease);
  // Leases a connection, opens the snapshot and runs `read(conn, plan, stopped_early)` in it.
  template <class T, class Read>
  std::optional<DsResult<T>> run_planned(const response::ReadPlan& plan, std::string_view bucket_id, Read read);
  // Waits for an export's turn, leases a connection, opens the snapshot, reads its buckets and
  // runs `write(conn, buckets)` in it.
  template <class T, class Write>
  DsResult<T> run_export(int32_t schema_version, Write write);

  const std::filesystem::path path_;
  const std::shared_ptr<const CommitCounter> commits_;
  const TestHooks hooks_;
  std::atomic<size_t> active_{0};
  std::atomic<bool> gate_closed_{false};
  mutable std::mutex mu_;
  std::condition_variable gate_;
  std::vector<sqlite::Connection> idle_;  // guarded by mu_
  bool closed_ = false;                   // guarded by mu_
  size_t exporting_ = 0;                  // guarded by mu_
  std::condition_variable export_turn_;
};

}  // namespace hl::datastore
