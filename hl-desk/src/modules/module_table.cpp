// The debug text of the module table and the run-state snapshot.
#include "hl/desk/module_table.h"

#include <fmt/format.h>

#include "hl/models/debug_text.h"

namespace hl::desk::manager {

namespace {

// Renders the module table as one line of text for logs or debugging, and copies each module's run
// state into a snapshot. debug_text walks the table in its own order and appends to a single
// string, with append_option handling the fields that may be absent.
std::string_view run_state_name(RunState s) {
  switch (s) {
    case RunState::Unreported: return "Unreported";
    case RunState::Running: return "Running";
    case RunState::Stopped: return "Stopped";
  }
  return "Unreported";
}

// The callback runs only when a value is present, so it can use its argument unchecked.
template <class T, class F>
void append_option(std::string& out, const std::optional<T>& value, F&& append_value) {
  if (!value) {
    out += "None";
    return;
  }
  out += "Some(";
  append_value(*value);
  out += ')';
}

}  // namespace

std::string debug_text(const ModuleTable& modules) {
  std::string out = "{";
  bool first = true;
  for (const auto& [name, m] : modules) {
    if (!first) out += ", ";
    first = false;
    models::append_debug_quoted(out, name);
    out += ": Module { path: ";
    models::append_debug_quoted(out, m.path.string());
    out += ", run_state: ";
    out += run_state_name(m.run_state);
    out += ", pid: ";
    append_option(out, m.pid, [&](uint32_t pid) { out += std::to_string(pid); });
    out += ", started_at: ";
    // Splits one nanosecond count into whole seconds and remainder: 1500000000 gives tv_sec 1 and
    // tv_nsec 500000000.
    append_option(out, m.started_at, [&](Clock::time_point t) {
      const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
      out += fmt::format("Instant {{ tv_sec: {}, tv_nsec: {} }}", ns / 1'000'000'000, ns % 1'000'000'000);
    });
    out += fmt::format(", restart_count: {}, generation: {}, pending_shutdown: {}, args: ", m.restart_count,
                       m.generation, m.pending_shutdown);
    // `None` means no list is set, while `Some([])` is a list without arguments.
    append_option(out, m.args, [&](const std::vector<std::string>& args) {
      out += '[';
      for (size_t i = 0; i < args.size(); ++i) {
        if (i) out += ", ";
        models::append_debug_quoted(out, args[i]);
      }
      out += ']';
    });
    out += " }";
  }
  out += '}';
  return out;
}

// The result holds its own entries, so later changes to the table do not show in it.
RunStateSnapshot module_states(const ManagerState& state) {
  RunStateSnapshot states;
  for (const auto& [name, m] : state.modules) states.emplace(name, m.run_state);
  return states;
}

}  // namespace hl::desk::manager
