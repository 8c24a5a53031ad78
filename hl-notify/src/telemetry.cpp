// The liveness heartbeat.
#include "hl/notify/telemetry.h"

#include "hl/models/event.h"
#include "hl/models/log.h"

namespace hl::notify {

namespace {
constexpr std::string_view kTarget = "hl_notify::telemetry";
constexpr std::chrono::seconds kPeriod{5};
}

models::Json status_heartbeat(const StatusCounters& counters, bool output_only) {
  models::Json counts = models::Json::object();
  for (const auto& [kind, c] : counters.counts()) {
    // dismissed goes out as null whatever the counters hold; only forwarded and shown carry
    // numbers.
    counts[kind] = models::Json{{"dismissed", nullptr}, {"forwarded", c.forwarded}, {"shown", c.shown}};
  }
  return models::Json{{"counts", std::move(counts)},
                      {"enabled", true},
                      {"output_only", output_only},
                      {"schema_version", 1u},
                      {"session_started", models::format_datetime(counters.session_started())}};
}

void heartbeat_loop(Shutdown& shutdown, const std::string& bucket_id, const client::blocking::HlClient& client,
                    const StatusCounters& counters, bool output_only, const Clock& clock) {
  for (;;) {
    // Tested before the first beat as well, so a stop that is already known ends the loop without
    // a request.
    if (shutdown.check() != WaitResult::Timeout) return;
    models::Event event;
    event.timestamp = clock.now();
    event.data = status_heartbeat(counters, output_only);
    models::Bucket bucket;
    bucket.id = bucket_id;
    bucket.type = "app.hl-notify.status";
    bucket.client = client.name();
    bucket.hostname = client.hostname();
    // The bucket is asked for before every beat, so a server that was down at the start, or has
    // lost the bucket since, gets it on a later round. A beat is sent only if this succeeded.
    auto created = client.create_bucket(bucket, kPeriod);
    if (!created) {
      log::warn(kTarget, "Failed to send liveness heartbeat: {}", created.error().full_text());
    } else if (auto sent = client.heartbeat(bucket_id, event, 10.0, kPeriod); !sent) {
      log::warn(kTarget, "Failed to send liveness heartbeat: {}", sent.error().full_text());
    }
    // A stop ends this pause early. The period counts from the end of the requests, so slow ones
    // push the beats further than five seconds apart.
    if (shutdown.wait_for(kPeriod) != WaitResult::Timeout) return;
  }
}

}  // namespace hl::notify
