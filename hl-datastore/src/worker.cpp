// The datastore worker: start-up, the command loop with its batched commits, and the
// integrity check thread.
//
// One thread owns the connection, the SqlStore, the privacy rules and the last-heartbeat
// cache; nothing here is locked. Each pass of the outer loop is one transaction, committed
// when it is older than the commit interval, when more than max_uncommitted_events events
// wait in it, after requests that ask for an immediate commit, and on close.
//
// The writes answered with success since the last commit are kept in a redo log: when a commit
// fails or SQLite rolls the transaction back (a full disk, an I/O error), they are written
// again into the next transaction, so that no answered write is lost while the process lives.
// From the first failure on, every write is committed before its answer (a failed commit is
// that write's answer, and the log does not grow), until a commit succeeds with room to spare
// on the disk; the log is retried meanwhile without waiting for a request.
#include "worker.h"

#include <sqlite3.h>

#include <fmt/format.h>

#include <algorithm>
#include <concepts>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <thread>
#include <unordered_set>

#include "byte_writer.h"
#include "export.h"
#include "hl/datastore/schema.h"
#include "hl/models/log.h"
#include "hl/models/os_error.h"
#include "hl/platform/threads.h"
#include "legacy_import.h"
#include "maintenance.h"
#include "privacy_filter.h"
#include "reader_pool.h"
#include "redo_log.h"
#include "sql_store.h"
#include "thread.h"

namespace hl::datastore {

namespace {

constexpr std::string_view kLog = "hl_datastore::worker";
constexpr std::string_view kPrivacyKey = "settings.privacy_filters";
constexpr std::string_view kStopwatchType = "general.stopwatch";
constexpr std::string_view kRecoveryKey = "windows_python_recovery";
constexpr std::string_view kRolledBack = "SQLite rolled back the datastore transaction: this write was not stored";
// While commits fail, the commit-failure line is repeated at most this often, with a count.
constexpr std::chrono::minutes kFailureReportInterval{1};

// How long the worker checks for the next request before it sleeps: twice the last gap
// between two requests, within these bounds, and the least when that gap was longer than the
// most. Waking a worker that went to sleep takes tens of microseconds, longer than a
// heartbeat's own work, so under a steady stream it stays awake between requests; when
// requests are rare (the read plans of a long query, a few milliseconds apart) it sleeps almost
// at once instead of taking a processor from the reads.
constexpr std::chrono::microseconds kRequestSpinMin{50};
constexpr std::chrono::microseconds kRequestSpinMax{1000};

using Clock = std::chrono::steady_clock;
using K = DatastoreMethod::Kind;

// "1.25s", "310.50ms", "12.00µs"
std::string format_elapsed(Clock::duration d) {
  double ns = static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(d).count());
  if (ns >= 1e9) return fmt::format("{:.2f}s", ns / 1e9);
  if (ns >= 1e6) return fmt::format("{:.2f}ms", ns / 1e6);
  if (ns >= 1e3) return fmt::format("{:.2f}µs", ns / 1e3);
  return fmt::format("{:.0f}ns", ns);
}

void integrity_check_thread(const std::string& path) {
  auto started = Clock::now();
  auto problems = run_quick_check(path);
  if (!problems) {
    log::warn(kLog, "Could not run database integrity check on {}: {}", path, problems.error().text());
  } else if (problems->empty()) {
    log::info(kLog, "Database integrity check (quick_check) passed in {}", format_elapsed(Clock::now() - started));
  } else {
    std::string joined;
    for (const auto& p : *problems) {
      if (!joined.empty()) joined += "; ";
      joined += p;
    }
    log::error(kLog,
               "Database integrity check FAILED for {}: {}. Hourloom may be slow or lose data. Stop hl-server, "
               "back up the file, then recover it with `sqlite3 <db> .recover | sqlite3 <new db>` "
               "(https://www.sqlite.org/recovery.html) or restore a backup.",
               path, joined);
  }
}

// Every command states its traits; one that writes in a savepoint also names its bucket.
template <class C>
constexpr bool registered() {
  if constexpr (!requires { C::kTraits; }) {
    return false;
  } else if constexpr (C::kTraits.writes == command::Writes::InSavepoint) {
    return requires(const C& c) {
      { c.written_bucket() } -> std::same_as<const std::string*>;
    };
  } else {
    // Maintenance rolls back with the savepoint.
    return C::kTraits.maintenance == command::Maintenance::No;
  }
}
template <class V>
struct AllRegistered;
template <class... C>
struct AllRegistered<std::variant<C...>> {
  static constexpr bool value = (registered<C>() && ...);
};
static_assert(AllRegistered<DatastoreCommand>::value,
              "every datastore command states kTraits, and one that writes in a savepoint its written_bucket()");

command::Traits traits(const DatastoreCommand& c) {
  return std::visit([](const auto& x) { return std::decay_t<decltype(x)>::kTraits; }, c);
}

bool command_writes(const DatastoreCommand& c) { return traits(c).writes == command::Writes::InSavepoint; }

// The one bucket whose cache entry a writing command may change; null for the others.
const std::string* written_bucket(const DatastoreCommand& c) {
  return std::visit(
      [](const auto& x) -> const std::string* {
        if constexpr (std::decay_t<decltype(x)>::kTraits.writes == command::Writes::InSavepoint)
          return x.written_bucket();
        else
          return nullptr;
      },
      c);
}

bool answers_a_write(const DatastoreCommand& c) { return traits(c).writes != command::Writes::No; }

bool is_full(const sqlite::Error& e) { return (e.code & 0xff) == SQLITE_FULL || (e.extended_code & 0xff) == SQLITE_FULL; }

DatastoreError commit_error(const sqlite::Error& e) {
  std::string text = fmt::format("Failed to commit datastore transaction: {}", e.text());
  return is_full(e) ? DatastoreError::storage_full(std::move(text)) : DatastoreError::internal(std::move(text));
}

// The log may sit on the full disk: the loss goes to standard error as well.
template <class... A>
void report_to_log_and_stderr(bool error, fmt::format_string<A...> f, A&&... args) {
  std::string msg = fmt::format(f, std::forward<A>(args)...);
  if (error)
    log::error(kLog, "{}", msg);
  else
    log::info(kLog, "{}", msg);
  std::fprintf(stderr, "hl_datastore::worker: %s\n", msg.c_str());
  std::fflush(stderr);
}

bool is_maintenance(const DatastoreCommand& c) { return traits(c).maintenance == command::Maintenance::Yes; }

bool needs_reader_check(const DatastoreCommand& c) { return traits(c).reader_check == command::ReaderCheck::Yes; }

class Worker {
 public:
  Worker(hl::Receiver<QueuedRequest> requests, std::shared_ptr<Doorbell> doorbell,
         std::shared_ptr<CommitCounter> commits, std::shared_ptr<ReaderPool> readers,
         std::shared_ptr<detail::StartOutcome> started, DatastoreMethod method, DatastoreOptions options,
         WorkerTuning tuning)
      : requests_(std::move(requests)),
        doorbell_(std::move(doorbell)),
        started_(started ? std::move(started) : std::make_shared<detail::StartOutcome>()),
        commits_(commits ? std::move(commits) : std::make_shared<CommitCounter>(0)),
        readers_(std::move(readers)),
        method_(std::move(method)),
        options_(std::move(options)),
        tuning_(std::move(tuning)) {}

  void run() {
    if (!start()) {
      // The message is logged; dropping the receiver fails every request.
      started_->set(hl::err(OpenFailure{start_failure_cause(), fatal_message_}));
      return;
    }
    started_->set({});
    std::optional<std::pair<ReplySender, Reply>> last_reply;
    command_loop(last_reply);
    // Stop receiving and close the database before the close request is answered, so that
    // a request sent after close() returned fails at once.
    requests_ = hl::Receiver<QueuedRequest>();
    log::info(kLog, "DB Worker thread finished");
    store_.reset();
    conn_ = sqlite::Connection();
    // Then the readers' idle connections, in the order they closed in when the pool went with
    // the worker, so that nothing holds the file once close is answered.
    if (readers_) readers_->close();
    if (last_reply) last_reply->first.send(std::move(last_reply->second));
  }

 private:
  // ---- start-up ----

  template <class... A>
  bool fatal(fmt::format_string<A...> f, A&&... args) {
    fatal_message_ = fmt::format(f, std::forward<A>(args)...);
    log::error(kLog, "{}", fatal_message_);
    return false;
  }

  // What the connection's last failure says of a start that failed.
  OpenFailure::Cause start_failure_cause() const {
    if (!conn_.raw()) return OpenFailure::Cause::Other;
    switch (sqlite3_extended_errcode(conn_.raw()) & 0xff) {
      case SQLITE_FULL: return OpenFailure::Cause::DiskFull;
      case SQLITE_BUSY:
      case SQLITE_LOCKED: return OpenFailure::Cause::Locked;
      default: return OpenFailure::Cause::Other;
    }
  }

  bool start() {
    const std::string path = method_.path.string();
    switch (method_.kind) {
      case K::File: {
        auto c = sqlite::Connection::open(
            path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX);
        if (!c) return fatal("Failed to create datastore: {}", c.error().text());
        conn_ = std::move(*c);
        break;
      }
      case K::FileReadOnly: {
        auto c = sqlite::Connection::open(read_only_uri(method_.path), SQLITE_OPEN_READONLY | SQLITE_OPEN_URI);
        if (!c) return fatal("Failed to open datastore read-only: {}", c.error().text());
        conn_ = std::move(*c);
        break;
      }
      case K::Memory: {
        auto c = sqlite::Connection::open(
            ":memory:", SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX);
        if (!c) return fatal("Failed to create in-memory datastore: {}", c.error().text());
        conn_ = std::move(*c);
        break;
      }
      case K::Reader: {
        auto c = sqlite::Connection::open(path, SQLITE_OPEN_READONLY);
        if (!c) return fatal("Failed to open datastore reader: {}", c.error().text());
        conn_ = std::move(*c);
        break;
      }
    }
    if (auto r = conn_.set_busy_timeout(5000); !r) return fatal("Failed to set busy timeout: {}", r.error().text());
    if (tuning_.refuse_commit) {
      sqlite3_commit_hook(
          conn_.raw(), [](void* f) -> int { return (*static_cast<std::function<bool()>*>(f))() ? 1 : 0; },
          &tuning_.refuse_commit);
    }

    if (method_.kind == K::File || method_.kind == K::Memory) {
      auto st = conn_.prepare("PRAGMA journal_mode = WAL");
      if (!st) return fatal("Failed to query journal_mode: {}", st.error().text());
      auto row = st->step();
      if (!row) return fatal("Failed to query journal_mode: {}", row.error().text());
      std::string mode = *row ? std::string(st->column_text(0)) : std::string();
      if (method_.kind == K::File && mode != "wal")
        log::warn(kLog, "Failed to enable WAL (journal_mode={}), continuing without it", mode);
      if (auto r = conn_.execute_batch("PRAGMA synchronous = FULL"); !r)
        return fatal("Failed to set synchronous=FULL: {}", r.error().text());
    }

    if (method_.kind == K::File && readers_) {
      sqlite3_wal_hook(
          conn_.raw(),
          [](void* self, sqlite3* db, const char* name, int pages) {
            static_cast<Worker*>(self)->after_wal_commit(db, name, pages);
            return SQLITE_OK;
          },
          this);
    }

    if (method_.kind == K::File) {
      auto spawned = spawn_detached([path] { integrity_check_thread(path); }, "hl-datastore-quick-check");
      if (!spawned) log::warn(kLog, "Could not start database integrity check thread: {}", spawned.error());
    }

    bool migrate = method_.kind == K::File || method_.kind == K::Memory;
    auto store = migrate_schema(conn_, migrate);
    if (!store) return fatal("Failed to open datastore: {}", store.error().debug_string());
    store_.emplace(std::move(*store));
    store_->set_span_bounds_enabled(method_.kind != K::Reader);
    if (migrate) {
      if (auto moved = repair_event_id_sequence(conn_); !moved)
        log::error(kLog, "{}", moved.error().text());
      else if (*moved > 0)
        log::warn(kLog, "{} event(s) had ids above {}, given by a client: they have new ids now", *moved,
                  kMaxGivenEventId);
    }

    privacy_filters_reload(*store_, conn_, privacy_rules_);

    if (migrate && options_.legacy_import) {
      if (!legacy_import_step()) return false;
      auto rebuilt = migrate_schema(conn_, false);
      if (!rebuilt) return fatal("Failed to open datastore: {}", rebuilt.error().debug_string());
      store_.emplace(std::move(*rebuilt));
    }
    return true;
  }

  // False only for the fatal failure to begin the import's transaction.
  bool legacy_import_step() {
    auto marker = store_->get_value(conn_, kRecoveryKey);
    bool pending = marker && *marker == "pending";
    if (auto r = conn_.execute_batch("BEGIN IMMEDIATE"); !r)
      return fatal("Unable to start immediate transaction on SQLite database! {}", r.error().text());
    auto rollback_if_open = [&] {
      if (conn_.in_transaction()) (void)conn_.execute_batch("ROLLBACK");
    };
    auto imported =
        legacy_import_on_open(*store_, conn_, options_.legacy_import_path, options_.force_legacy_import || pending);
    if (!imported) {
      log::error(kLog, "Failed to do legacy import (rolling back): {}", "()");
      rollback_if_open();
      try_import_again_at_next_start();
      return true;
    }
    if (pending) {
      if (auto r = store_->insert_value(conn_, kRecoveryKey, "done"); !r) {
        log::error(kLog, "Failed to mark windows_python_recovery done (rolling back legacy import): {}",
                   r.error().debug_string());
        rollback_if_open();
        try_import_again_at_next_start();
        return true;
      }
    }
    auto committed = conn_.execute_batch("COMMIT");
    rollback_if_open();
    if (!committed) {
      log::error(kLog, "Failed to commit legacy import transaction: {}", committed.error().text());
      try_import_again_at_next_start();
    }
    return true;
  }

  // The new schema is committed already, so the next open is not a first one: the recovery
  // marker is what makes it import again.
  void try_import_again_at_next_start() {
    if (auto r = store_->insert_value(conn_, kRecoveryKey, "pending"); !r) {
      log::error(kLog, "Failed to mark the legacy import for another try: {}", r.error().debug_string());
      return;
    }
    log::error(kLog, "The import of the older server's database will be tried again at the next start");
  }

  // ---- command loop ----

  bool read_only() const { return method_.kind == K::FileReadOnly || method_.kind == K::Reader; }

  hl::Result<void, sqlite::Error> run_cached(std::string_view sql) {
    auto st = conn_.prepare_cached(sql);
    if (!st) return hl::err(std::move(st.error()));
    return st->run();
  }

  enum class Received { Request, Timeout, Closed };

  // The next request; waits until `deadline` when one is given, else as long as it takes.
  Received receive(QueuedRequest& out, std::optional<Clock::time_point> deadline) {
    auto got = wait_for_request(out, deadline);
    if (got == Received::Request) {
      const auto now = Clock::now();
      last_gap_ = now - last_request_;
      last_request_ = now;
    }
    return got;
  }

  Received wait_for_request(QueuedRequest& out, std::optional<Clock::time_point> deadline) {
    // The doorbell is read before the queue: a sender queues first and rings after, so a
    // request that the look below misses still changes the doorbell from this value.
    uint64_t rung = doorbell_->load(std::memory_order_acquire);
    auto s = requests_.try_recv(out);
    if (s == hl::RecvStatus::Ok) return Received::Request;
    if (s == hl::RecvStatus::Disconnected) return Received::Closed;
    // Glance at the doorbell for a little while before sleeping on the queue.
    const Clock::duration spin = last_gap_ > kRequestSpinMax
                                     ? Clock::duration(kRequestSpinMin)
                                     : 2 * std::clamp<Clock::duration>(last_gap_, kRequestSpinMin / 2, kRequestSpinMax / 2);
    const auto spin_until = Clock::now() + spin;
    for (unsigned n = 1;; ++n) {
      if (doorbell_->load(std::memory_order_acquire) != rung) {
        s = requests_.try_recv(out);
        if (s == hl::RecvStatus::Ok) return Received::Request;
        if (s == hl::RecvStatus::Disconnected) return Received::Closed;
        rung = doorbell_->load(std::memory_order_acquire);
      }
      if (n % 64 == 0) {
        auto now = Clock::now();
        if (deadline && now >= *deadline) return Received::Timeout;
        if (now >= spin_until) break;
      }
      ReplyReceiver::cpu_relax();
    }
    if (deadline) {
      s = requests_.recv_until(*deadline, out);
    } else {
      auto v = requests_.recv();
      s = v ? hl::RecvStatus::Ok : hl::RecvStatus::Disconnected;
      if (v) out = std::move(*v);
    }
    if (s == hl::RecvStatus::Ok) return Received::Request;
    if (s == hl::RecvStatus::Disconnected) return Received::Closed;
    return Received::Timeout;
  }

  void command_loop(std::optional<std::pair<ReplySender, Reply>>& final_reply) {
    const std::string_view begin_sql = read_only() ? "BEGIN DEFERRED" : "BEGIN IMMEDIATE";
    for (;;) {
      const auto tx_start = Clock::now();
      if (auto r = run_cached(begin_sql); !r) {
        log::error(kLog, "Unable to start transaction! {}", r.error().debug_string());
        std::this_thread::sleep_for(std::chrono::seconds(1));
        continue;
      }
      PrivacyRules snapshot = privacy_rules_;
      touched_.clear();
      touched_all_ = false;
      force_commit_ = false;
      uncommitted_events_ = 0;
      apply_redo_log();
      uint64_t served = 0;
      bool rolled_back = false;
      std::optional<std::pair<ReplySender, Reply>> deferred;

      for (;;) {
        // An open transaction with requests in it ends at the interval mark even when no
        // further request comes.
        std::optional<Clock::time_point> deadline;
        if (served > 0) deadline = tx_start + tuning_.commit_interval + std::chrono::nanoseconds(1);
        // Answered writes that are not durable yet are tried again without waiting for a request.
        if (commits_failing_ && !redo_.empty()) {
          const auto retry = tx_start + tuning_.retry_interval;
          deadline = deadline ? std::min(*deadline, retry) : retry;
        }
        QueuedRequest req;
        auto got = receive(req, deadline);
        if (got == Received::Timeout) break;
        if (got == Received::Closed) {
          log::error(kLog, "DB worker quitting, error: {}", "RecvError");
          quit_ = true;
          break;
        }
        staged_.reset();
        Reply reply = serve(req.command);
        ++served;
        const bool write_ok = reply.has_value() && answers_a_write(req.command);
        if (write_ok && commits_failing_) force_commit_ = true;
        // A deferred merge whose UPDATE failed was answered already: the transaction lacks it.
        if (store_->take_merge_failure()) redo_unapplied_ = true;
        if (tuning_.after_request) tuning_.after_request(conn_.raw());
        if (!conn_.in_transaction()) {
          // A full disk, an I/O error or no memory can make SQLite roll back the whole
          // transaction during a request. As after a failed commit, its answered writes are
          // made again in the next transaction; no request may run without one.
          transaction_lost(fmt::format("SQLite rolled back the datastore transaction during a request: {}",
                                       reply ? std::string("the request itself succeeded") : reply.error().text()),
                           std::move(snapshot));
          if (reply) {
            reply = hl::err(storage_full_now() ? DatastoreError::storage_full(std::string(kRolledBack))
                                               : DatastoreError::internal(std::string(kRolledBack)));
          }
          if (quit_) {
            final_reply.emplace(std::move(req.reply), std::move(reply));
            return;
          }
          req.reply.send(std::move(reply));
          rolled_back = true;
          break;
        }
        if (force_commit_ || quit_) {
          deferred.emplace(std::move(req.reply), std::move(reply));
          break;
        }
        if (write_ok && staged_) redo_.add(std::move(*staged_));
        req.reply.send(std::move(reply));
        if (method_.kind == K::Reader) break;
        if (readers_ && readers_->gate_closed() && readers_->drained()) break;
        if (Clock::now() - tx_start > tuning_.commit_interval) break;
        if (uncommitted_events_ > tuning_.max_uncommitted_events) break;
      }
      if (rolled_back) continue;

      log::debug(kLog, "Committing DB! Force commit {}, {} uncommitted events", force_commit_, uncommitted_events_);
      // A merge whose UPDATE failed, or answered writes that could not be written again, would
      // be lost by this commit: the transaction is given up instead, and made again.
      std::optional<DatastoreError> given_up;
      store_->flush_merges(conn_, last_heartbeat_);
      if (store_->take_merge_failure())
        given_up = DatastoreError::internal("the UPDATE of merged heartbeats failed");
      else if (redo_unapplied_)
        given_up = DatastoreError::internal("the writes answered since the last commit could not be written again");
      commits_->fetch_add(1, std::memory_order_seq_cst);
      hl::Result<void, sqlite::Error> committed;
      if (given_up) {
        committed = hl::err(sqlite::Error{SQLITE_ABORT, SQLITE_ABORT, given_up->text()});
        if (conn_.in_transaction()) (void)conn_.execute_batch("ROLLBACK");
      } else {
        committed = run_cached("COMMIT");
      }
      if (conn_.in_transaction()) {
        commits_->fetch_add(1, std::memory_order_seq_cst);
        if (!run_cached("COMMIT")) (void)conn_.execute_batch("ROLLBACK");
      }
      // A read planned in this transaction reads what is durable now, which after a failed
      // commit is what the worker has reloaded.
      response::ReadPlan* plan = nullptr;
      response::ExportPlan* export_plan = nullptr;
      if (deferred && deferred->second) {
        plan = std::get_if<response::ReadPlan>(&*deferred->second);
        export_plan = std::get_if<response::ExportPlan>(&*deferred->second);
      }
      if (plan) plan->commits = commits_->load(std::memory_order_seq_cst);
      // An export must hold the answered writes that this commit could not make durable.
      if (export_plan) export_plan->on_readers = committed.has_value();
      if (!committed) {
        transaction_lost(fmt::format("Failed to commit datastore transaction: {}", committed.error().text()),
                         std::move(snapshot));
        if (deferred && !plan && !export_plan)
          deferred->second = hl::err(given_up ? DatastoreError(*given_up) : commit_error(committed.error()));
        if (quit_ && !redo_.empty()) {
          report_to_log_and_stderr(true, "{} acknowledged write(s) could not be stored before the datastore closed: "
                                         "they are lost",
                                   redo_.writes());
        }
      } else {
        commit_succeeded();
        if (quit_ && method_.kind == K::File) checkpoint_on_close();
        if (!quit_) checkpoint_for_readers();
      }
      if (quit_) {
        final_reply = std::move(deferred);
        return;
      }
      if (deferred) deferred->first.send(std::move(deferred->second));
    }
  }

  // The open transaction is gone (rolled back by a failed commit or by SQLite): the caches
  // are read again and the answered writes of the redo log are written again into the next
  // transaction. From now on each write commits before its answer, until commits succeed with
  // room to spare.
  void transaction_lost(const std::string& why, PrivacyRules snapshot) {
    if (conn_.in_transaction()) (void)conn_.execute_batch("ROLLBACK");
    privacy_rules_ = std::move(snapshot);
    reload_caches_after_lost_transaction();
    redo_unapplied_ = !redo_.empty();
    report_failure(why);
  }

  // The first failure says what follows; later ones are summed up at most once a minute.
  void report_failure(const std::string& why) {
    const auto now = Clock::now();
    if (!commits_failing_) {
      commits_failing_ = true;
      failures_since_report_ = 0;
      last_failure_report_ = now;
      report_to_log_and_stderr(true,
                               "{}; the {} write(s) answered since the last commit are kept and written again, and "
                               "until commits succeed with room to spare every write is committed before it is "
                               "answered",
                               why, redo_.writes());
      return;
    }
    ++failures_since_report_;
    if (now - last_failure_report_ < kFailureReportInterval) return;
    report_to_log_and_stderr(true, "Commits still fail ({} failure(s) since the last report; {} answered write(s) "
                                   "wait to be stored): {}",
                             failures_since_report_, redo_.writes(), why);
    failures_since_report_ = 0;
    last_failure_report_ = now;
  }

  // Right after BEGIN: the answered writes of a lost transaction go into this one.
  void apply_redo_log() {
    if (!redo_unapplied_) return;
    if (auto r = redo_.apply(*store_, conn_); !r) {
      report_failure(fmt::format("Failed to write the answered writes again: {}", r.error().text()));
      return;  // the commit of this transaction is refused; the next one tries again
    }
    redo_unapplied_ = false;
    // Reads on the readers' connections see them once committed: a read asks for the commit.
    touched_all_ = true;
    if (redo_.has_key(std::string(kPrivacyKey))) privacy_filters_reload(*store_, conn_, privacy_rules_);
  }

  void commit_succeeded() {
    redo_.clear();
    if (!commits_failing_) return;
    if (!room_to_spare()) {
      if (!short_of_room_reported_) {
        short_of_room_reported_ = true;
        report_to_log_and_stderr(false, "Commits succeed again, but the disk is nearly full: every write is still "
                                        "committed before it is answered");
      }
      return;
    }
    commits_failing_ = false;
    short_of_room_reported_ = false;
    report_to_log_and_stderr(false, "Commits succeed again; writes are batched as before");
  }

  // Whether the database's disk has room for a batch, with a margin.
  bool room_to_spare() const {
    if (tuning_.free_bytes) return tuning_.free_bytes() >= tuning_.room_to_spare;
    if (method_.kind != K::File) return true;
    std::error_code ec;
    auto space = std::filesystem::space(std::filesystem::absolute(method_.path, ec).parent_path(), ec);
    return !ec && space.available >= tuning_.room_to_spare;
  }

  // Whether the connection's last failure was a full disk.
  bool storage_full_now() const { return (sqlite3_extended_errcode(conn_.raw()) & 0xff) == SQLITE_FULL; }

  // The caches may describe rows of the lost transaction: read them again. Merges still
  // waiting would write rows that are gone, or rows that took their ids since.
  void reload_caches_after_lost_transaction() {
    store_->discard_merges();
    last_heartbeat_.clear();
    if (auto r = store_->get_stored_buckets(conn_); !r)
      log::error(kLog, "Failed to reload buckets after a failed commit: {}", r.error().debug_string());
  }

  // Replaces SQLite's automatic checkpoint (the same passive checkpoint from 1000 pages on),
  // and closes the readers' gate once the log is past its limit. Runs after each commit.
  void after_wal_commit(sqlite3* db, const char* name, int pages) {
    constexpr int kAutoCheckpointPages = 1000;
    if (pages >= kAutoCheckpointPages)
      (void)sqlite3_wal_checkpoint_v2(db, name, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
    if (pages >= tuning_.wal_pages_before_readers_wait && !readers_->gate_closed()) {
      log::debug(kLog, "The write-ahead log holds {} pages: new reads wait for a checkpoint", pages);
      readers_->close_gate();
    }
  }

  // With the readers' gate closed and no read running, the whole log can be checkpointed;
  // the next write then starts it again from the beginning.
  void checkpoint_for_readers() {
    if (!readers_ || !readers_->gate_closed() || !readers_->drained()) return;
    int pages = 0, done = 0;
    int rc = sqlite3_wal_checkpoint_v2(conn_.raw(), nullptr, SQLITE_CHECKPOINT_PASSIVE, &pages, &done);
    if (rc == SQLITE_OK && pages == done) {
      readers_->open_gate();
    } else {
      log::debug(kLog, "Checkpoint for the readers incomplete ({}, {} of {} pages)", sqlite3_errstr(rc), done, pages);
    }
  }

  void checkpoint_on_close() {
    auto st = conn_.prepare("PRAGMA wal_checkpoint(TRUNCATE)");
    hl::Result<bool, sqlite::Error> row = st ? st->step() : hl::Result<bool, sqlite::Error>(hl::err(st.error()));
    if (!row) {
      log::warn(kLog, "WAL checkpoint on close failed: {}", row.error().text());
      return;
    }
    if (!*row) return;
    int64_t busy = st->column_int64(0), log_frames = st->column_int64(1), done = st->column_int64(2);
    if (busy == 0) {
      log::debug(kLog, "Checkpointed WAL on close");
    } else {
      log::warn(kLog, "WAL checkpoint on close incomplete (busy={}, log={}, checkpointed={})", busy, log_frames,
                done);
    }
  }

  // ---- one request ----

  // Runs the command inside a savepoint when it writes, so that a request answered with an
  // error leaves nothing behind: its rows are rolled back and the cache entries it touched are
  // put back. A heartbeat's own write is one statement, which SQLite undoes itself on failure;
  // the UPDATE of earlier merges that it may run first belongs to heartbeats already answered.
  Reply serve(DatastoreCommand& command) {
    // Every other request sees (and, in a savepoint, cannot roll back) the deferred merges.
    if (!std::holds_alternative<command::Heartbeat>(command)) store_->flush_merges(conn_, last_heartbeat_);
    // A flush that lost the transaction: the command would run, and commit, on its own.
    if (!conn_.in_transaction()) return hl::err(DatastoreError::internal(std::string(kRolledBack)));
    if (method_.kind == K::Reader && needs_reader_check(command)) reader_check();
    if (auto* h = std::get_if<command::Heartbeat>(&command)) note_touched(h->bucket_id);
    if (!command_writes(command)) return dispatch(command);
    if (const std::string* id = written_bucket(command)) note_touched(*id);
    else if (is_maintenance(command)) touched_all_ = true;

    std::optional<std::optional<Bucket>> saved_entry;
    std::string saved_id;
    if (const std::string* id = written_bucket(command)) {
      saved_id = *id;
      const Bucket* b = store_->find_bucket(*id);
      saved_entry.emplace(b ? std::optional<Bucket>(*b) : std::nullopt);
    }
    const bool maintenance = is_maintenance(command);
    const bool saved_force = force_commit_;
    const uint64_t saved_uncommitted = uncommitted_events_;

    if (auto r = run_cached("SAVEPOINT hl_request"); !r) {
      return hl::err(DatastoreError::internal(fmt::format("Failed to start request savepoint: {}", r.error().text())));
    }
    Reply reply = dispatch(command);
    if (reply) {
      (void)run_cached("RELEASE hl_request");
      return reply;
    }
    if (reply.error().kind() == DatastoreError::Kind::InternalError && storage_full_now()) {
      reply = hl::err(DatastoreError::storage_full(reply.error().text()));
      // The writes already answered in this transaction may not fit either.
      if (!commits_failing_) report_failure("A write failed on a full disk");
    }
    auto rolled = run_cached("ROLLBACK TO hl_request");
    (void)run_cached("RELEASE hl_request");
    if (!rolled) log::error(kLog, "Failed to roll back a failed request: {}", rolled.error().text());
    force_commit_ = saved_force;
    uncommitted_events_ = saved_uncommitted;
    store_->forget_span_bounds();
    if (saved_entry) {
      last_heartbeat_.erase(saved_id);
      if (*saved_entry)
        store_->mutable_buckets().insert_or_assign(saved_id, std::move(**saved_entry));
      else
        store_->mutable_buckets().erase(saved_id);
    }
    if (maintenance) reload_caches_after_lost_transaction();
    return reply;
  }

  void note_touched(const std::string& bucket_id) {
    if (!touched_.contains(bucket_id)) touched_.insert(bucket_id);
  }

  void reader_check() {
    auto sig = query_bucket_signature(conn_);
    if (sig && *sig == store_->signature()) return;
    if (auto r = store_->get_stored_buckets(conn_); !r)
      log::warn(kLog, "Reader failed to reload bucket list: {}", r.error().debug_string());
  }

  bool has_privacy_rules() const { return privacy_rules_ && !privacy_rules_->empty(); }

  // Sets force_commit when the bucket is a stopwatch; the bucket's lookup error otherwise.
  DsResult<void> after_bucket_write(std::string_view bucket_id) {
    const Bucket* b = store_->find_bucket(bucket_id);
    if (!b) return hl::err(DatastoreError::no_such_bucket(std::string(bucket_id)));
    if (b->type == kStopwatchType) force_commit_ = true;
    return {};
  }

  void reload_privacy_if(std::string_view key) {
    if (key == kPrivacyKey) privacy_filters_reload(*store_, conn_, privacy_rules_);
  }

  Reply dispatch(DatastoreCommand& command) {
    return std::visit([this](auto& c) -> Reply { return handle(c); }, command);
  }

  template <class T>
  static Reply ok(T value) {
    return Response(std::move(value));
  }
  static Reply ok_empty() { return Response(response::Empty{}); }
  static Reply fail(DatastoreError e) { return hl::err(std::move(e)); }

  Reply handle(command::ExportToFile& c) {
    auto r = export_json_to_file(conn_, store_->version(), store_->buckets(), c);
    if (!r) return fail(std::move(r.error()));
    return ok(std::move(*r));
  }

  Reply handle(command::ExportCsvToFile& c) {
    auto r = export_csv_to_file(conn_, store_->version(), store_->buckets(), c);
    if (!r) return fail(std::move(r.error()));
    return ok(std::move(*r));
  }

  Reply handle(command::PlanExport& c) {
    // The reader's snapshot must hold this transaction's writes to what is exported: the reply
    // then waits for the commit, which tells whether the writes are durable.
    if (touched_all_ || (c.bucket_id ? touched_.contains(*c.bucket_id) : !touched_.empty())) force_commit_ = true;
    return ok(response::ExportPlan{store_->version(), true});
  }

  Reply handle(command::CreateBucket& c) {
    Bucket bucket = std::move(c.bucket);
    if (bucket.events && !bucket.events->empty()) {
      privacy_filters_filter(privacy_rules_, bucket.id, *bucket.events);
      if (bucket.events->empty()) bucket.events.reset();
    }
    if (auto r = store_->create_bucket(conn_, std::move(bucket)); !r) return fail(std::move(r.error()));
    force_commit_ = true;
    return ok_empty();
  }

  Reply handle(command::DeleteBucket& c) {
    last_heartbeat_.erase(c.bucket_id);
    if (auto r = store_->delete_bucket(conn_, c.bucket_id); !r) return fail(std::move(r.error()));
    force_commit_ = true;
    return ok_empty();
  }

  Reply handle(command::GetBucket& c) {
    auto b = store_->get_bucket(c.bucket_id);
    if (!b) return fail(std::move(b.error()));
    return ok(response::Bucket{std::move(*b)});
  }

  Reply handle(command::GetBuckets&) {
    const auto& cache = store_->buckets();
    return ok(response::BucketMap{BucketMap(cache.begin(), cache.end())});
  }

  Reply handle(command::InsertEvents& c) {
    if (!store_->find_bucket(c.bucket_id)) return fail(DatastoreError::no_such_bucket(c.bucket_id));
    privacy_filters_filter(privacy_rules_, c.bucket_id, c.events);
    if (c.events.empty()) return ok(response::EventList{});
    auto stored = store_->insert_events(conn_, c.bucket_id, std::move(c.events));
    if (!stored) return fail(std::move(stored.error()));
    last_heartbeat_[c.bucket_id].reset();
    if (auto r = after_bucket_write(c.bucket_id); !r) return fail(std::move(r.error()));
    uncommitted_events_ += stored->size();
    staged_.emplace(RedoWrite{RedoWrite::Kind::Events, c.bucket_id, *stored, {}, {}});
    return ok(response::EventList{std::move(*stored)});
  }

  Reply handle(command::PreviewPrivacyFilter& c) {
    return ok(response::FilteredEvents{privacy_filters_preview(privacy_rules_, c.bucket_id, std::move(c.events))});
  }

  Reply handle(command::Heartbeat& c) {
    Event heartbeat = std::move(c.heartbeat);
    if (has_privacy_rules()) {
      // The rules work on a copy: a dropped heartbeat may be answered as it came.
      auto filtered = privacy_filters_apply(privacy_rules_, c.bucket_id, heartbeat);
      if (!filtered) {
        auto it = last_heartbeat_.find(c.bucket_id);
        if (it != last_heartbeat_.end() && it->second) return ok(response::Event{*it->second});
        return ok(response::Event{std::move(heartbeat)});
      }
      heartbeat = std::move(*filtered);
    }
    // A stopwatch heartbeat is committed before its reply, so its UPDATE is never deferred:
    // its failure still reaches the reply.
    const Bucket* bucket = store_->find_bucket(c.bucket_id);
    // While commits fail, the heartbeat's own write must reach its reply too.
    const bool defer = !read_only() && bucket && bucket->type != kStopwatchType && !commits_failing_;
    auto event = store_->heartbeat(conn_, c.bucket_id, std::move(heartbeat), last_heartbeat_, c.pulsetime, defer);
    if (!event) return fail(std::move(event.error()));
    if (auto r = after_bucket_write(c.bucket_id); !r) return fail(std::move(r.error()));
    uncommitted_events_ += 1;
    staged_.emplace(RedoWrite{RedoWrite::Kind::Events, c.bucket_id, {*event}, {}, {}});
    return ok(response::Event{std::move(*event)});
  }

  Reply handle(command::GetEvent& c) {
    auto e = store_->get_event(conn_, c.bucket_id, c.event_id);
    if (!e) return fail(std::move(e.error()));
    return ok(response::Event{std::move(*e)});
  }

  Reply handle(command::GetEvents& c) {
    auto mode = c.unclipped ? EventReadMode::Unclipped : EventReadMode::Clipped;
    auto events = store_->get_events(conn_, c.bucket_id, c.starttime, c.endtime, c.limit, mode);
    if (!events) return fail(std::move(events.error()));
    return ok(response::EventList{std::move(*events)});
  }

  Reply handle(command::PlanRead& c) {
    auto plan = store_->plan_range_read(conn_, c.bucket_id, c.starttime, c.endtime, c.limited,
                                        c.count ? RangeReadKind::Count : RangeReadKind::Events);
    if (!plan) return fail(std::move(plan.error()));
    // The reader's snapshot must hold this transaction's writes to the bucket: the reply then
    // waits for the commit, which sets its count of commits.
    if (touched_all_ || touched_.contains(c.bucket_id)) force_commit_ = true;
    return ok(response::ReadPlan{std::move(*plan), commits_->load(std::memory_order_seq_cst)});
  }

  Reply handle(command::GetEventCount& c) {
    auto n = store_->get_event_count(conn_, c.bucket_id, c.starttime, c.endtime);
    if (!n) return fail(std::move(n.error()));
    return ok(response::Count{*n});
  }

  Reply handle(command::DeleteEventsById& c) {
    last_heartbeat_.erase(c.bucket_id);
    if (auto r = store_->delete_events_by_id(conn_, c.bucket_id, c.event_ids); !r) return fail(std::move(r.error()));
    if (auto r = after_bucket_write(c.bucket_id); !r) return fail(std::move(r.error()));
    staged_.emplace(RedoWrite{RedoWrite::Kind::DeleteEvents, c.bucket_id, {}, std::move(c.event_ids), {}});
    return ok_empty();
  }

  Reply handle(command::ForceCommit&) {
    force_commit_ = true;
    return ok_empty();
  }

  Reply handle(command::GetKeyValues& c) {
    auto kv = store_->get_key_values(conn_, c.pattern);
    if (!kv) return fail(std::move(kv.error()));
    return ok(response::KeyValues{std::move(*kv)});
  }

  Reply handle(command::GetKeyValue& c) {
    auto v = store_->get_value(conn_, c.key);
    if (!v) return fail(std::move(v.error()));
    return ok(response::KeyValue{std::move(*v)});
  }

  Reply handle(command::SetKeyValue& c) {
    if (auto r = store_->insert_value(conn_, c.key, c.value); !r) return fail(std::move(r.error()));
    reload_privacy_if(c.key);
    staged_.emplace(RedoWrite{RedoWrite::Kind::SetValue, c.key, {}, {}, c.value});
    return ok_empty();
  }

  Reply handle(command::SetKeyValueAndCommit& c) {
    if (auto r = store_->insert_value(conn_, c.key, c.value); !r) return fail(std::move(r.error()));
    reload_privacy_if(c.key);
    force_commit_ = true;
    return ok_empty();
  }

  Reply handle(command::SetKeyValueField& c) {
    Json object = Json::object();
    auto stored = store_->get_value(conn_, c.key);
    if (stored) {
      auto parsed = models::parse_json(*stored);
      if (parsed && parsed->is_object()) object = std::move(*parsed);
    } else if (stored.error().kind() != DatastoreError::Kind::NoSuchKey) {
      return fail(std::move(stored.error()));
    }
    object[c.field] = std::move(c.value);
    if (auto r = store_->insert_value(conn_, c.key, models::to_json_text(object)); !r)
      return fail(std::move(r.error()));
    reload_privacy_if(c.key);
    force_commit_ = true;
    return ok_empty();
  }

  Reply handle(command::DeleteKeyValue& c) {
    if (auto r = store_->delete_value(conn_, c.key); !r) return fail(std::move(r.error()));
    reload_privacy_if(c.key);
    staged_.emplace(RedoWrite{RedoWrite::Kind::DeleteValue, c.key, {}, {}, {}});
    return ok_empty();
  }

  Reply handle(command::ReloadPrivacyFilters&) {
    privacy_filters_reload(*store_, conn_, privacy_rules_);
    return ok_empty();
  }

  Reply handle(command::ReloadBuckets&) {
    if (auto r = store_->get_stored_buckets(conn_); !r) return fail(std::move(r.error()));
    return ok_empty();
  }

  Reply handle(command::RenameBucket& c) {
    last_heartbeat_.erase(c.old_id);
    last_heartbeat_.erase(c.new_id);
    if (auto r = rename_bucket(*store_, conn_, c.old_id, c.new_id); !r) return fail(std::move(r.error()));
    force_commit_ = true;
    return ok_empty();
  }

  Reply handle(command::MigrateHostname& c) {
    auto n = migrate_hostname(*store_, conn_, c.hostname);
    if (!n) return fail(std::move(n.error()));
    if (*n > 0) force_commit_ = true;
    return ok(response::Count{*n});
  }

  Reply handle(command::MergeAndroidTestBucket&) {
    last_heartbeat_.clear();
    auto n = merge_android_test_buckets(*store_, conn_);
    if (!n) return fail(std::move(n.error()));
    if (*n > 0) force_commit_ = true;
    return ok(response::Count{*n});
  }

  Reply handle(command::Close&) {
    quit_ = true;
    return ok_empty();
  }

  hl::Receiver<QueuedRequest> requests_;
  std::shared_ptr<Doorbell> doorbell_;
  std::shared_ptr<detail::StartOutcome> started_;
  std::string fatal_message_;
  std::shared_ptr<CommitCounter> commits_;
  std::shared_ptr<ReaderPool> readers_;
  DatastoreMethod method_;
  DatastoreOptions options_;
  WorkerTuning tuning_;

  sqlite::Connection conn_;
  std::optional<SqlStore> store_;
  PrivacyRules privacy_rules_;
  LastHeartbeatCache last_heartbeat_;
  uint64_t uncommitted_events_ = 0;
  // When the last request was taken, and how long after the one before it.
  Clock::time_point last_request_;
  Clock::duration last_gap_ = Clock::duration::max();
  // Buckets whose events the open transaction wrote; all of them after maintenance.
  std::unordered_set<std::string> touched_;
  bool touched_all_ = false;
  // The writes answered with success since the last commit, and what the request being served
  // would add to them once it is answered with success.
  RedoLog redo_;
  std::optional<RedoWrite> staged_;
  // The open transaction lacks writes of redo_: it must not be committed.
  bool redo_unapplied_ = false;
  // Set by a lost transaction or a write refused on a full disk; cleared by a commit that
  // succeeds with room to spare.
  bool commits_failing_ = false;
  bool short_of_room_reported_ = false;
  Clock::time_point last_failure_report_;
  uint64_t failures_since_report_ = 0;
  bool quit_ = false;
  bool force_commit_ = false;
};

}  // namespace

void datastore_worker(hl::Receiver<QueuedRequest> requests, std::shared_ptr<Doorbell> doorbell,
                      std::shared_ptr<CommitCounter> commits, std::shared_ptr<ReaderPool> readers,
                      std::shared_ptr<detail::StartOutcome> started, DatastoreMethod method, DatastoreOptions options,
                      WorkerTuning tuning) {
  // Each request is short, and a heartbeat's answer waits for it: this thread is not to wait
  // for a slice of a busy query thread whenever it wakes.
  if (auto quick = platform::prefer_quick_wakeups(); !quick)
    log::debug(kLog, "The datastore worker keeps the usual time slice: {}", models::os_error_text(quick.error()));
  Worker worker(std::move(requests), std::move(doorbell), std::move(commits), std::move(readers), std::move(started),
                std::move(method), std::move(options), std::move(tuning));
  worker.run();
}

hl::Result<std::vector<std::string>, sqlite::Error> run_quick_check(const std::string& path) {
  auto problem_list = [](const sqlite::Error& e) -> hl::Result<std::vector<std::string>, sqlite::Error> {
    if (e.code == SQLITE_CORRUPT || e.code == SQLITE_NOTADB) return std::vector<std::string>{e.text()};
    return hl::err(e);
  };
  auto conn = sqlite::Connection::open(path, SQLITE_OPEN_READONLY);
  if (!conn) return problem_list(conn.error());
  if (auto r = conn->set_busy_timeout(5000); !r) return problem_list(r.error());
  auto st = conn->prepare("PRAGMA quick_check(20)");
  if (!st) return problem_list(st.error());
  std::vector<std::string> rows;
  for (;;) {
    auto row = st->step();
    if (!row) return problem_list(row.error());
    if (!*row) break;
    rows.emplace_back(st->column_text(0));
  }
  if (rows.size() == 1 && rows[0] == "ok") rows.clear();
  return rows;
}

Datastore spawn_worker_tuned(DatastoreMethod method, DatastoreOptions options, WorkerTuning tuning) {
  auto [tx, rx] = hl::make_channel<QueuedRequest>();
  auto doorbell = std::make_shared<Doorbell>(0);
  auto commits = std::make_shared<CommitCounter>(0);
  // The in-memory database has one connection only; a read-only file never changes under its
  // readers and a Reader of another process's file checks that file on each request.
  std::shared_ptr<ReaderPool> readers;
  if (method.kind == K::File) readers = std::make_shared<ReaderPool>(method.path, commits,
                                           ReaderPool::TestHooks{tuning.before_snapshot, tuning.before_read});
  auto started = std::make_shared<detail::StartOutcome>();
  auto sender =
      std::make_shared<detail::RequestSender>(detail::RequestSender{std::move(tx), doorbell, readers, started});
  // The receiver moves into the thread; std::function needs a copyable callable.
  auto receiver = std::make_shared<hl::Receiver<QueuedRequest>>(std::move(rx));
  auto spawned = spawn_detached(
      [receiver, doorbell, commits, readers, started, method = std::move(method), options = std::move(options),
       tuning]() mutable {
        hl::Receiver<QueuedRequest> rx = std::move(*receiver);
        receiver.reset();
        datastore_worker(std::move(rx), std::move(doorbell), std::move(commits), std::move(readers),
                         std::move(started), std::move(method), std::move(options), std::move(tuning));
      },
      "");
  if (!spawned) {
    log::error(kLog, "failed to spawn thread: {}", spawned.error());
    std::fprintf(stderr, "failed to spawn thread: %s\n", spawned.error().c_str());
    std::abort();
  }
  return detail::RequestSender::make_handle(std::move(sender));
}

}  // namespace hl::datastore
