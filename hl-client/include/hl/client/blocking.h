// The blocking form of every HlClient call, for programs without an event loop of their own.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "hl/client/client.h"

namespace hl::client::blocking {

// Owns one client::HlClient (and so its lock); each call completes its exchange before it
// returns and returns the client's result unchanged.
class HlClient {
 public:
  // Plain-http shorthand for with_scheme: the arguments go on in the same order behind the fixed
  // scheme "http", so an https server can only be reached through with_scheme.
  static Result<HlClient, BoxedError> create(std::string_view host, uint16_t port, std::string_view name,
                                             std::optional<std::string> api_key);
  // On success the returned object holds the instance lock until it is destroyed. A refused
  // scheme, host, key or lock comes back as a BoxedError, and no client exists then.
  static Result<HlClient, BoxedError> with_scheme(std::string_view scheme, std::string_view host, uint16_t port,
                                                  std::string_view name, std::optional<std::string> api_key);

  Result<models::Bucket, ClientError> get_bucket(std::string_view bucket_id) const;
  Result<BucketMap, ClientError> get_buckets() const;
  Result<void, ClientError> create_bucket(const models::Bucket& bucket,
                                          std::chrono::milliseconds timeout = kRequestTimeout) const;
  Result<std::vector<models::Event>, ClientError> get_events(std::string_view bucket_id,
                                                             std::optional<models::DateTime> start,
                                                             std::optional<models::DateTime> end,
                                                             std::optional<uint64_t> limit) const;
  // Takes the events by value so that they can be moved all the way to the encoder. A caller that
  // is done with its vector should std::move it in.
  Result<void, ClientError> insert_events(std::string_view bucket_id, std::vector<models::Event> events) const;
  Result<void, ClientError> heartbeat(std::string_view bucket_id, const models::Event& event, double pulsetime,
                                      std::chrono::milliseconds timeout = kRequestTimeout) const;
  Result<void, ClientError> delete_event(std::string_view bucket_id, int64_t event_id) const;
  Result<int64_t, ClientError> get_event_count(std::string_view bucket_id, std::optional<models::DateTime> start,
                                               std::optional<models::DateTime> end) const;
  Result<Info, ClientError> get_info(std::chrono::milliseconds timeout = kRequestTimeout) const;
  Result<models::Json, ClientError> get_setting(std::string_view key,
                                                std::chrono::milliseconds timeout = kRequestTimeout) const;
  Result<std::vector<models::Json>, ClientError> query(std::string_view program,
                                                       const std::vector<models::TimeInterval>& periods,
                                                       std::chrono::milliseconds timeout = kRequestTimeout) const;
  // Blocks the calling thread, sleeping between probes, until the server answers or the limit is
  // reached.
  Result<void, BoxedError> wait_for_start() const;
  // The calls above hold their thread until they finish, so a program that is stopping makes this
  // call from another thread.
  void cancel_requests() const { client_.cancel_requests(); }

  // The returned reference points into this object and must not outlive it.
  const client::HlClient& client() const { return client_; }
  const Url& baseurl() const { return baseurl_; }
  const std::string& name() const { return name_; }
  const std::string& hostname() const { return hostname_; }
  std::string debug_string() const { return client_.debug_string(); }

 private:
  // Private, so that an object can only come from create or with_scheme, which pass in a fully
  // built client.
  explicit HlClient(client::HlClient c);

  // Must stay the first member: the constructor fills the three below from client_, and members
  // are initialised in the order of their declaration.
  client::HlClient client_;
  // This and the two names are copies made once in the constructor.
  Url baseurl_;
  std::string name_;
  std::string hostname_;
};

}  // namespace hl::client::blocking
