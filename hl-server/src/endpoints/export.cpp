// Export downloads. The handler answers 200 with the headers at once; the body follows from a
// detached writer thread through a pipe. A writer that fails records it before closing its
// end of the pipe, and the body then ends without its final chunk, so the client sees a broken
// transfer rather than a short document. Log target "hl_server::endpoints::util".
#include "endpoints/export.h"

#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

#include "endpoints/util.h"
#include "hl/datastore/datastore.h"
#include "hl/datastore/staging_file.h"
#include "hl/models/log.h"
#include "hl/server/endpoints/server.h"
#include "hl/models/os_error.h"
#include "hl/platform/descriptors.h"
#include "hl/platform/files.h"
#include "hl/platform/system.h"
#include "hl/platform/threads.h"

namespace hl::server::endpoints {
namespace {

using datastore::Datastore;
using datastore::StagingFile;
using models::DateTime;

constexpr std::string_view kTarget = "hl_server::endpoints::util";
constexpr size_t kChunkBytes = 4096;
constexpr size_t kCopyBytes = 65536;

// What the writer thread tells the body once it is done.
struct WriterOutcome {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  bool failed = false;

  void finish(bool failure) {
    {
      std::lock_guard lk(mu);
      done = true;
      failed = failure;
    }
    cv.notify_all();
  }
  bool wait_failed() {
    std::unique_lock lk(mu);
    cv.wait(lk, [&] { return done; });
    return failed;
  }
};

// The read end of the export pipe as the response body.
class PipeBody final : public BodyStream {
 public:
  PipeBody(int fd, std::shared_ptr<WriterOutcome> outcome) : fd_(fd), outcome_(std::move(outcome)) {}
  ~PipeBody() override { (void)platform::close_descriptor(fd_); }
  std::optional<size_t> length() const override { return std::nullopt; }
  std::optional<size_t> read(char* buf, size_t cap) override {
    auto n = platform::read_some(fd_, std::span<char>(buf, std::min(cap, kChunkBytes)));
    if (!n) return std::nullopt;
    if (*n > 0) return *n;
    // The writer closed its end after recording how it ended.
    if (outcome_->wait_failed()) return std::nullopt;
    return 0;
  }

 private:
  int fd_;
  std::shared_ptr<WriterOutcome> outcome_;
};

// The writer thread's end: records the outcome, then closes the pipe.
class PipeWriter {
 public:
  PipeWriter(int fd, std::shared_ptr<WriterOutcome> outcome) : fd_(fd), outcome_(std::move(outcome)) {}
  PipeWriter(PipeWriter&& o) noexcept : fd_(std::exchange(o.fd_, -1)), outcome_(std::move(o.outcome_)) {}
  PipeWriter(const PipeWriter&) = delete;
  ~PipeWriter() {
    if (fd_ < 0) return;
    outcome_->finish(failed_);
    (void)platform::close_descriptor(fd_);
  }
  void fail() { failed_ = true; }

  // Copies the file from its current offset to its end into the pipe.
  std::optional<std::error_code> copy_from(int file) {
    std::vector<char> buf(kCopyBytes);
    for (;;) {
      auto n = platform::read_some(file, buf);
      if (!n) return n.error();
      if (*n == 0) return std::nullopt;
      if (auto w = platform::write_all(fd_, std::string_view(buf.data(), *n)); !w) return w.error();
    }
  }

 private:
  int fd_;
  std::shared_ptr<WriterOutcome> outcome_;
  bool failed_ = false;
};

// Rewinds and copies the finished staging file; false after logging a failure.
bool copy_staging_file(PipeWriter& out, const StagingFile& file, std::string_view rewind_text,
                       std::string_view copy_text) {
  if (auto r = platform::rewind(file.fd()); !r) {
    hl::log::error(kTarget, "{}{}", rewind_text, models::os_error(r.error()));
    return false;
  }
  if (auto e = out.copy_from(file.fd())) {
    hl::log::error(kTarget, "{}{}", copy_text, models::os_error(*e));
    return false;
  }
  return true;
}

void export_to_staging_file(Datastore datastore, std::optional<std::string> bucket_id, PipeWriter out) {
  auto file = StagingFile::create_anonymous();
  if (!file) {
    hl::log::error(kTarget, "Failed to create export staging file: {}", file.error());
    return out.fail();
  }
  auto written = datastore.export_to_file(std::move(bucket_id), std::move(*file));
  if (!written) {
    hl::log::error(kTarget, "Export stream failed: {}", written.error().debug_string());
    return out.fail();
  }
  if (!copy_staging_file(out, written->first, "Failed to rewind export staging file: ", "Export stream copy failed: "))
    out.fail();
}

struct CsvRequest {
  std::string bucket_id;
  std::optional<DateTime> start, end;
  std::optional<uint64_t> limit;
};

void csv_export_to_staging_file(Datastore datastore, CsvRequest req, StagingFile file, PipeWriter out) {
  auto written = datastore.export_csv_to_file(req.bucket_id, req.start, req.end, req.limit, std::move(file));
  if (!written) {
    hl::log::error(kTarget, "CSV export serialization failed: {}", written.error().debug_string());
    return out.fail();
  }
  if (!copy_staging_file(out, *written, "CSV staging rewind failed: ", "CSV export copy failed: ")) out.fail();
}

// Creates the pipe, starts `body(writer)` on a detached thread and answers with the pipe.
template <class Body>
Outcome stream_download(std::string_view pipe_error_text, std::string disposition, std::string content_type,
                        Body body) {
  auto pipe = platform::open_pipe();
  if (!pipe) {
    hl::log::error(kTarget, "{}{}", pipe_error_text, models::os_error(pipe.error()));
    return Outcome::failure(500);
  }
  int fds[2] = {pipe->read, pipe->write};
  auto outcome = std::make_shared<WriterOutcome>();
  auto stream = std::make_shared<PipeBody>(fds[0], outcome);
  try {
    std::thread([body = std::move(body), writer = PipeWriter(fds[1], outcome)]() mutable {
      // The export is written on this thread: heartbeats and other requests find the processor first.
      if (auto lowered = platform::lower_thread_priority(); !lowered)
        hl::log::warn(kTarget, "Export writer keeps its priority: {}", models::os_error_text(lowered.error()));
      body(std::move(writer));
    }).detach();
  } catch (const std::exception& e) {
    // The writer was never started: its end is closed (and recorded as failed) with it.
    hl::log::error(kTarget, "Failed to start the export writer thread: {}", e.what());
    return Outcome::failure(500);
  }
  Response res;
  res.status = 200;
  res.set_header("Content-Disposition", std::move(disposition));
  res.content_type = std::move(content_type);
  res.stream = std::move(stream);
  return Outcome::success(std::move(res));
}

Outcome export_buckets_response(RequestContext& ctx, std::optional<std::string> bucket_id) {
  std::string name;
  if (bucket_id) {
    auto bucket = ctx.state.datastore.get_bucket(*bucket_id);
    if (!bucket) return answer_error(bucket.error(), ctx);
    name = "hl-bucket-export_" + *bucket_id + ".json";
  } else {
    auto buckets = ctx.state.datastore.get_buckets();
    if (!buckets) return answer_error(buckets.error(), ctx);
    name = buckets->size() == 1 ? "hl-bucket-export_" + buckets->begin()->first + ".json" : "hl-buckets-export.json";
  }
  Datastore handle = ctx.state.datastore;
  return stream_download("Failed to open export pipe: ", content_disposition(name), "application/json",
                         [handle, bucket_id](PipeWriter out) mutable {
                           export_to_staging_file(std::move(handle), std::move(bucket_id), std::move(out));
                         });
}

Outcome buckets_export(RequestContext& ctx) { return export_buckets_response(ctx, std::nullopt); }

Outcome bucket_export(RequestContext& ctx) { return export_buckets_response(ctx, ctx.param("bucket_id")); }

Outcome bucket_events_get_csv(RequestContext& ctx) {
  CsvRequest req{ctx.param("bucket_id").value_or(std::string()), {}, {}, optional_u64(ctx.query("limit"))};
  auto start = parse_datetime_param("starttime", ctx.query("start"));
  if (!start) return answer_error(start.error(), ctx);
  auto end = parse_datetime_param("endtime", ctx.query("end"));
  if (!end) return answer_error(end.error(), ctx);
  req.start = *start;
  req.end = *end;

  // create_csv_staging_file: what can fail is checked before the 200 goes out.
  const Datastore& ds = ctx.state.datastore;
  if (auto bucket = ds.get_bucket(req.bucket_id); !bucket) return answer_error(bucket.error(), ctx);
  if (auto probe = ds.get_events(req.bucket_id, req.start, req.end, 1); !probe) return answer_error(probe.error(), ctx);
  auto file = StagingFile::create_anonymous();
  if (!file) return answer_error(HttpErrorJson{500, "Failed to create CSV staging file: " + file.error()}, ctx);
  std::string disposition = content_disposition("hl-events-export-" + req.bucket_id + ".csv");

  Datastore handle = ds;
  auto staging = std::make_shared<StagingFile>(std::move(*file));
  return stream_download("Failed to open CSV export pipe: ", std::move(disposition), "text/csv",
                         [handle, req = std::move(req), staging](PipeWriter out) mutable {
                           csv_export_to_staging_file(std::move(handle), std::move(req), std::move(*staging),
                                                      std::move(out));
                         });
}

}  // namespace

std::string sanitize_file_name(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  for (size_t i = 0; i < name.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(name[i]);
    bool c1_control = c == 0xC2 && i + 1 < name.size() && static_cast<unsigned char>(name[i + 1]) >= 0x80 &&
                      static_cast<unsigned char>(name[i + 1]) <= 0x9F;
    if (c1_control) {
      out.push_back('_');
      ++i;
    } else if (c < 0x20 || c == 0x7F || c == '"' || c == ';' || c == '\\') {
      out.push_back('_');
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

std::string content_disposition(std::string_view file_name) {
  return "attachment; filename=\"" + sanitize_file_name(file_name) + "\"";
}

void mount_export_routes(Router& r) {
  // A client that leaves mid-download breaks the pipe: the writer must see EPIPE, not die.
  static std::once_flag sigpipe;
  std::call_once(sigpipe, [] { platform::ignore_broken_pipes(); });
  r.add({"buckets_export", "GET", "/api/0/export", "/", std::nullopt, std::nullopt, buckets_export});
  r.add({"bucket_export", "GET", "/api/0/buckets", "/<bucket_id>/export", std::nullopt, std::nullopt, bucket_export});
  r.add({"bucket_events_get_csv", "GET", "/api/0/buckets", "/<bucket_id>/export/csv?<start>&<end>&<limit>",
         std::nullopt, std::nullopt, bucket_events_get_csv});
}

}  // namespace hl::server::endpoints
