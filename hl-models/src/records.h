// Record readers shared by the text and the value reader (see json_de.h).
#pragma once

#include <cstdio>
#include <string>
#include <string_view>

#include "duration_secs.h"
#include "hl/models/event.h"
#include "hl/models/timeinterval.h"
#include "json_de.h"

namespace hl::models::de {

inline constexpr std::string_view kDateTimeExpected = "an RFC 3339 formatted date and time string";

template <class De>
Status read_datetime(De& de, DateTime& out) {
  return de.read_str_with(kDateTimeExpected, [&](std::string_view text) -> Status {
    auto t = parse_datetime_relaxed(text);
    if (!t) return hl::err(custom(std::move(t.error())));
    out = *t;
    return ok();
  });
}

template <class De>
Status read_opt_datetime(De& de, std::optional<DateTime>& out) {
  return de.read_option([&]() -> Status {
    DateTime t;
    HL_DE_TRY(read_datetime(de, t));
    out = t;
    return ok();
  });
}

template <class De>
Status read_string(De& de, std::string& out, std::string_view expected = "a string") {
  return de.read_str_with(expected, [&](std::string_view text) -> Status {
    out.assign(text);
    return ok();
  });
}

// Seconds as a float; the range check comes after the number is read, so its error gets
// the position just after the number.
template <class De>
Status read_duration(De& de, Duration& out, TopDuration top) {
  double s = 0;
  HL_DE_TRY(de.read_f64(s));
  auto d = duration_from_secs(s, top);
  if (!d) return de.fixed(hl::err(custom(std::move(d.error()))));
  out = *d;
  return ok();
}

// One member of a record: refuses a second occurrence, then reads the value.
template <class De, class F>
Status member(De& de, bool& seen, std::string_view name, F&& read) {
  if (seen) return hl::err(duplicate_field(name));
  seen = true;
  HL_DE_TRY(de.value_start());
  return read();
}

template <class De>
Status skip_member(De& de) {
  HL_DE_TRY(de.value_start());
  return de.skip();
}

// Next element of an array form, or "invalid length <index>" when the array has ended.
template <class Seq>
Status require_element(Seq& seq, size_t index, std::string_view expected) {
  auto more = seq.next();
  if (!more) return hl::err(std::move(more.error()));
  if (!*more) return hl::err(invalid_length(index, expected));
  return ok();
}

inline constexpr std::string_view kEventLength = "struct Event with 4 elements";

template <class De>
Result<Event, JsonError> visit_event(De& de, TopDuration top = TopDuration::Saturate) {
  Event ev;
  bool id = false, ts = false, dur = false, data = false;
  auto on_key = [&](std::string_view k) -> Status {
    if (k == "id") return member(de, id, k, [&] { return de.read_opt_i64(ev.id); });
    if (k == "timestamp") return member(de, ts, k, [&] { return read_datetime(de, ev.timestamp); });
    if (k == "duration") return member(de, dur, k, [&] { return read_duration(de, ev.duration, top); });
    if (k == "data") return member(de, data, k, [&] { return de.read_object(ev.data.edit()); });
    return skip_member(de);
  };
  auto on_end = [&]() -> Status {
    if (!ts) return hl::err(missing_field("timestamp"));
    if (!data) return hl::err(missing_field("data"));
    return ok();
  };
  auto on_seq = [&](auto& seq) -> Status {
    HL_DE_TRY(require_element(seq, 0, kEventLength));
    HL_DE_TRY(de.read_opt_i64(ev.id));
    HL_DE_TRY(require_element(seq, 1, kEventLength));
    HL_DE_TRY(read_datetime(de, ev.timestamp));
    auto more = seq.next();  // the duration may be left out here too
    if (!more) return hl::err(std::move(more.error()));
    if (*more) HL_DE_TRY(read_duration(de, ev.duration, top));
    HL_DE_TRY(require_element(seq, 3, kEventLength));
    return de.read_object(ev.data.edit());
  };
  HL_DE_TRY(de.read_struct("struct Event", on_key, on_end, on_seq));
  return ev;
}

// A bucket's "events": null, or an array whose unreadable elements are dropped and counted
// in `unread`. Elements that are not JSON at all are reported on standard output.
template <class De>
Status read_lenient_events(De& de, std::optional<std::vector<Event>>& out, size_t& unread) {
  return de.read_option([&]() -> Status {
    std::vector<Event> events;
    auto element = [&]() -> Status {
      Json v;
      HL_DE_TRY(de.read_value(v));
      if (v.is_object() || v.is_array()) {
        ValueDe vd(v, true);
        if (auto ev = visit_event(vd)) {
          events.push_back(std::move(*ev));
          return ok();
        }
      }
      ++unread;
      return ok();
    };
    auto report = [&unread](const JsonError& e) {
      ++unread;
      std::string line = "Failed to parse event because '" + e.text() + "', the event will be discarded\n";
      std::fwrite(line.data(), 1, line.size(), stdout);
      std::fflush(stdout);
    };
    HL_DE_TRY(de.read_seq_recovering("a sequence", element, report));
    out = std::move(events);
    return ok();
  });
}

Status read_timeinterval(TextDe& d, TimeInterval& out);
Status read_timeinterval(ValueDe& d, TimeInterval& out);

// Reads a whole document: the record, then nothing but blanks.
template <class T, class F>
Result<T, JsonError> read_document(std::string_view text, F&& visit) {
  TextDe de(text);
  auto r = visit(de);
  if (!r) return r;
  HL_DE_TRY(de.end());
  return r;
}

}  // namespace hl::models::de
