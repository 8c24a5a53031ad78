// The blocking client: every call of client::HlClient already completes on the calling
// thread, so each form here passes its arguments on and its result back unchanged.
#include "hl/client/blocking.h"

namespace hl::client::blocking {

using models::Bucket;
using models::DateTime;
using models::Event;

// The parameter c is moved into client_ first, so the copies have to be read from client_ and not
// from c, whose strings may already be empty. This relies on client_ being declared before the
// other members.
HlClient::HlClient(client::HlClient c)
    : client_(std::move(c)), baseurl_(client_.baseurl()), name_(client_.name()), hostname_(client_.hostname()) {}

Result<HlClient, BoxedError> HlClient::create(std::string_view host, uint16_t port, std::string_view name,
                                              std::optional<std::string> api_key) {
  return with_scheme("http", host, port, name, std::move(api_key));
}

Result<HlClient, BoxedError> HlClient::with_scheme(std::string_view scheme, std::string_view host, uint16_t port,
                                                   std::string_view name, std::optional<std::string> api_key) {
  // Sends nothing, but does take the instance lock, so a second client of the same name, host and
  // port is refused here and not at its first request.
  auto c = client::HlClient::create(scheme, host, port, name, std::move(api_key));
  // Taking the lock is the last step of the inner create that can fail, so a failure here leaves
  // no lock behind.
  if (!c) return err(c.error());
  // The lock moves along with the client; it is not released and taken again, so no other process
  // can slip in between.
  return HlClient(std::move(*c));
}

Result<Bucket, ClientError> HlClient::get_bucket(std::string_view bucket_id) const {
  return client_.get_bucket(bucket_id);
}

Result<BucketMap, ClientError> HlClient::get_buckets() const { return client_.get_buckets(); }

Result<void, ClientError> HlClient::create_bucket(const Bucket& bucket, std::chrono::milliseconds timeout) const {
  return client_.create_bucket(bucket, timeout);
}

Result<std::vector<Event>, ClientError> HlClient::get_events(std::string_view bucket_id, std::optional<DateTime> start,
                                                             std::optional<DateTime> end,
                                                             std::optional<uint64_t> limit) const {
  // A missing start, end or limit is left out of the request's query string and not replaced by a
  // default here.
  return client_.get_events(bucket_id, start, end, limit);
}

Result<void, ClientError> HlClient::insert_events(std::string_view bucket_id, std::vector<Event> events) const {
  // Hands the vector's storage over, so a long list of events is not copied on its way to the
  // encoder.
  return client_.insert_events(bucket_id, std::move(events));
}

Result<void, ClientError> HlClient::heartbeat(std::string_view bucket_id, const Event& event, double pulsetime,
                                              std::chrono::milliseconds timeout) const {
  // The pulse time stays a double down to the client, which alone decides how it is written in the
  // URL.
  return client_.heartbeat(bucket_id, event, pulsetime, timeout);
}

Result<void, ClientError> HlClient::delete_event(std::string_view bucket_id, int64_t event_id) const {
  return client_.delete_event(bucket_id, event_id);
}

Result<int64_t, ClientError> HlClient::get_event_count(std::string_view bucket_id, std::optional<DateTime> start,
                                                       std::optional<DateTime> end) const {
  // Leaving out both ends sends the request without a query string.
  return client_.get_event_count(bucket_id, start, end);
}

Result<Info, ClientError> HlClient::get_info(std::chrono::milliseconds timeout) const {
  return client_.get_info(timeout);
}

Result<models::Json, ClientError> HlClient::get_setting(std::string_view key, std::chrono::milliseconds timeout) const {
  return client_.get_setting(key, timeout);
}

Result<std::vector<models::Json>, ClientError> HlClient::query(std::string_view program,
                                                               const std::vector<models::TimeInterval>& periods,
                                                               std::chrono::milliseconds timeout) const {
  return client_.query(program, periods, timeout);
}

// Errors are boxed here, unlike in the other requests, because running out of time yields a plain
// message and not a ClientError.
Result<void, BoxedError> HlClient::wait_for_start() const { return client_.wait_for_start(); }

}  // namespace hl::client::blocking
