// ReaderPool: leases of read-only connections, the snapshot check against the worker's
// commits, the planned reads and the exports.
#include "reader_pool.h"

#include <fmt/format.h>

#include "export.h"
#include "hl/models/log.h"

namespace hl::datastore {

namespace {
constexpr std::string_view kLog = "hl_datastore::worker";
}

// A connection taken from the pool for one read. Handed back when dropped, whatever happened
// in between: an open transaction is rolled back, and a connection that failed is closed.
class ReaderPool::Lease {
 public:
  Lease(ReaderPool& pool, sqlite::Connection c) : conn(std::move(c)), pool_(pool) {}
  Lease(const Lease&) = delete;
  Lease& operator=(const Lease&) = delete;
  ~Lease() { pool_.give_back(std::move(conn), healthy); }

  sqlite::Connection conn;
  bool healthy = true;

 private:
  ReaderPool& pool_;
};

ReaderPool::ReaderPool(std::filesystem::path path, std::shared_ptr<const CommitCounter> commits, TestHooks hooks)
    : path_(std::move(path)), commits_(std::move(commits)), hooks_(std::move(hooks)) {}

size_t ReaderPool::idle() const {
  std::lock_guard lk(mu_);
  return idle_.size();
}

void ReaderPool::open_gate() {
  {
    std::lock_guard lk(mu_);
    gate_closed_.store(false, std::memory_order_release);
  }
  gate_.notify_all();
}

bool ReaderPool::drained() const {
  std::lock_guard lk(mu_);
  return gate_closed() && active() == 0;
}

DsResult<sqlite::Connection> ReaderPool::acquire() {
  sqlite::Connection conn;
  {
    std::unique_lock lk(mu_);
    if (gate_closed() && !gate_.wait_for(lk, kGateWait, [&] { return !gate_closed(); })) {
      // The worker did not get to its checkpoint (no writes came): the log is not growing.
      gate_closed_.store(false, std::memory_order_release);
      gate_.notify_all();
    }
    // Counted under the lock, so that the worker never sees no reader while one has passed
    // the gate.
    active_.fetch_add(1, std::memory_order_acq_rel);
    if (!idle_.empty()) {
      conn = std::move(idle_.back());
      idle_.pop_back();
    }
  }
  if (!conn) {
    auto opened = sqlite::Connection::open(path_.string(), SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX);
    if (opened) {
      if (auto r = opened->set_busy_timeout(5000); !r) opened = hl::err(std::move(r.error()));
    }
    if (!opened) {
      active_.fetch_sub(1, std::memory_order_acq_rel);
      log::warn(kLog, "Failed to open datastore reader: {}", opened.error().text());
      return hl::err(
          DatastoreError::internal(fmt::format("Failed to open datastore reader: {}", opened.error().text())));
    }
    conn = std::move(*opened);
  }
  return conn;
}

void ReaderPool::close() {
  std::vector<sqlite::Connection> closing;
  {
    std::lock_guard lk(mu_);
    closed_ = true;
    closing.swap(idle_);
  }
  // They close here, outside the lock.
}

void ReaderPool::give_back(sqlite::Connection conn, bool healthy) {
  if (conn && conn.in_transaction()) {
    if (auto r = conn.execute_batch("ROLLBACK"); !r) healthy = false;
  }
  {
    std::lock_guard lk(mu_);
    if (healthy && conn && !closed_ && idle_.size() < kIdleReaders) idle_.push_back(std::move(conn));
    // When the last read running ends, the idle connections drop the pages they cache: a query
    // over many periods leaves up to kIdleReaders of them behind, each with a page cache its
    // reads filled, which would stay in memory until the connection is used again. (A snapshot
    // taken after a write finds those pages stale anyway.) Under the lock, so that no read
    // takes a connection meanwhile.
    if (active_.fetch_sub(1, std::memory_order_acq_rel) == 1)
      for (sqlite::Connection& c : idle_) c.release_cache();
  }
  // A connection not kept closes here, outside the lock.
}

DsResult<bool> ReaderPool::begin_snapshot(Lease& lease, uint64_t planned_commits) {
  auto fail = [&](const sqlite::Error& e) -> DsResult<bool> {
    lease.healthy = false;
    log::warn(kLog, "A datastore reader failed: {}", e.text());
    return hl::err(DatastoreError::internal(fmt::format("Failed to begin a datastore read: {}", e.text())));
  };
  {
    auto st = lease.conn.prepare_cached("BEGIN");
    if (!st) return fail(st.error());
    if (auto r = st->run(); !r) return fail(r.error());
  }
  {
    // The first read of the transaction fixes its snapshot.
    auto st = lease.conn.prepare_cached("PRAGMA schema_version");
    if (!st) return fail(st.error());
    if (auto row = st->step(); !row) return fail(row.error());
  }
  // The snapshot is taken before the counter is read: a commit that the snapshot holds was
  // counted before it was made.
  std::atomic_thread_fence(std::memory_order_seq_cst);
  return commits_->load(std::memory_order_seq_cst) == planned_commits;
}

DsResult<bool> ReaderPool::bucket_in_snapshot(Lease& lease, int64_t bid, std::string_view bucket_id) {
  auto fail = [&](const sqlite::Error& e) -> DsResult<bool> {
    lease.healthy = false;
    return hl::err(DatastoreError::internal(fmt::format("Failed to begin a datastore read: {}", e.text())));
  };
  auto st = lease.conn.prepare_cached("SELECT 1 FROM buckets WHERE id = ?1 AND name = ?2");
  if (!st) return fail(st.error());
  if (auto r = st->bind_all(bid, bucket_id); !r) return fail(r.error());
  auto row = st->step();
  if (!row) return fail(row.error());
  return *row;
}

void ReaderPool::end_snapshot(Lease& lease) {
  auto st = lease.conn.prepare_cached("COMMIT");
  if (!st || !st->run()) lease.healthy = false;
}

template <class T, class Read>
std::optional<DsResult<T>> ReaderPool::run_planned(const response::ReadPlan& plan, std::string_view bucket_id,
                                                   Read read) {
  auto conn = acquire();
  if (!conn) return DsResult<T>(hl::err(std::move(conn.error())));
  Lease lease(*this, std::move(*conn));
  if (hooks_.before_snapshot) hooks_.before_snapshot();
  auto same = begin_snapshot(lease, plan.commits);
  if (!same) return DsResult<T>(hl::err(std::move(same.error())));
  RangeReadPlan planned = plan.plan;
  if (!*same) {
    // A commit came between the plan and the snapshot, which may hold rows longer than the
    // plan's span bound: the read goes without the scan limits, on the bucket the plan named
    // (planned again when that bucket is gone).
    auto still = bucket_in_snapshot(lease, planned.bid, bucket_id);
    if (!still) return DsResult<T>(hl::err(std::move(still.error())));
    if (!*still) return std::nullopt;
    planned.scan.reset();
  }
  if (hooks_.before_read) hooks_.before_read(lease.conn.raw());
  bool stopped_early = false;
  DsResult<T> result = read(lease.conn, planned, stopped_early);
  if (!result || stopped_early) lease.healthy = false;
  end_snapshot(lease);
  return result;
}

std::optional<DsResult<std::vector<Event>>> ReaderPool::read_events(const response::ReadPlan& plan,
                                                                    std::string_view bucket_id,
                                                                    std::optional<uint64_t> limit, EventReadMode mode,
                                                                    DataTable* shared) {
  if (plan.plan.empty) return DsResult<std::vector<Event>>(std::vector<Event>{});
  return run_planned<std::vector<Event>>(
      plan, bucket_id, [&](sqlite::Connection& conn, const RangeReadPlan& planned, bool& stopped_early) {
        return read_planned_events(conn, planned, bucket_id, limit, mode, &stopped_early, shared);
      });
}

std::optional<DsResult<int64_t>> ReaderPool::count_events(const response::ReadPlan& plan, std::string_view bucket_id) {
  if (plan.plan.empty) return DsResult<int64_t>(int64_t{0});
  return run_planned<int64_t>(plan, bucket_id, [](sqlite::Connection& conn, const RangeReadPlan& planned, bool&) {
    return count_planned_events(conn, planned);
  });
}

size_t ReaderPool::exporting() const {
  std::lock_guard lk(mu_);
  return exporting_;
}

template <class T, class Write>
DsResult<T> ReaderPool::run_export(int32_t schema_version, Write write) {
  {
    std::unique_lock lk(mu_);
    export_turn_.wait(lk, [&] { return exporting_ < kExportsAtOnce; });
    ++exporting_;
  }
  // Given back after the lease (declared below it), whatever happened.
  struct Turn {
    ReaderPool& pool;
    ~Turn() {
      {
        std::lock_guard lk(pool.mu_);
        --pool.exporting_;
      }
      pool.export_turn_.notify_one();
    }
  } turn{*this};
  auto conn = acquire();
  if (!conn) return hl::err(std::move(conn.error()));
  Lease lease(*this, std::move(*conn));
  // The count of commits does not matter here: the buckets are read in the snapshot itself.
  if (auto began = begin_snapshot(lease, 0); !began) return hl::err(std::move(began.error()));
  SqlStore in_snapshot(schema_version, false);
  if (auto r = in_snapshot.get_stored_buckets(lease.conn); !r) {
    lease.healthy = false;
    return hl::err(std::move(r.error()));
  }
  if (hooks_.before_read) hooks_.before_read(lease.conn.raw());
  DsResult<T> result = write(lease.conn, in_snapshot.buckets());
  if (!result) lease.healthy = false;
  end_snapshot(lease);
  return result;
}

DsResult<response::Export> ReaderPool::export_json(int32_t schema_version, command::ExportToFile request) {
  return run_export<response::Export>(schema_version, [&](sqlite::Connection& conn, const BucketCache& buckets) {
    return export_json_to_file(conn, schema_version, buckets, request);
  });
}

DsResult<response::ExportCsv> ReaderPool::export_csv(int32_t schema_version, command::ExportCsvToFile request) {
  return run_export<response::ExportCsv>(schema_version, [&](sqlite::Connection& conn, const BucketCache& buckets) {
    return export_csv_to_file(conn, schema_version, buckets, request);
  });
}

}  // namespace hl::datastore
