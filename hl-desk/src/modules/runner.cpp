// Module threads: the child's command line, its creation under the spawn lock, the output
// tails, hl-notify's notification lines and the usage-error fallback.
#include "runner.h"

#include <exception>
#include <system_error>
#include <thread>
#include <utility>

#include "hl/desk/log_target.h"
#include "hl/desk/stop.h"
#include "hl/models/json.h"
#include "hl/models/log.h"
#include "hl/models/text.h"
#include "hl/models/os_error.h"
#include "hl/models/product.h"

namespace hl::desk::manager {

namespace {

template <class F>
std::thread make_thread(F&& body) {
  try {
    return std::thread(std::forward<F>(body));
  } catch (const std::system_error&) {
    stop("failed to spawn thread");
  }
}

// A detached module thread running `body`; nothing it throws leaves the thread.
void spawn_detached(void (*body)(Launch), Launch launch) {
  make_thread([body, l = std::move(launch)]() mutable {
    const std::string name = l.name;
    try {
      body(std::move(l));
    } catch (const std::exception& e) {
      log::error(kLog, "Module thread of {} failed: {}", name, e.what());
    }
  }).detach();
}

// The tail of one output stream, read on a thread of its own. Joined before it is destroyed;
// the stream ends at the latest when the child has ended.
class TailReader {
 public:
  explicit TailReader(platform::OutputPipe pipe)
      : thread_(make_thread([this, p = std::move(pipe)]() mutable {
          try {
            tail_ = read_pipe_tail(std::move(p), kTailLimit);
          } catch (...) {
            tail_.clear();  // a reader that ended abnormally gives an empty tail
          }
        })) {}
  TailReader(const TailReader&) = delete;
  TailReader& operator=(const TailReader&) = delete;
  ~TailReader() {
    if (thread_.joinable()) thread_.join();
  }
  std::string join() {
    thread_.join();
    return std::move(tail_);
  }

 private:
  std::string tail_;
  std::thread thread_;
};

// Creates the child under the spawn lock and sends Started; nullopt when either fails (a child
// whose start cannot be announced is ended with its owner).
std::optional<platform::Child> start_child(const Launch& launch, const std::vector<std::string>& argv,
                                           std::string_view send_failure) {
  auto child = [&] {
    std::lock_guard lk(spawn_lock());
    return platform::spawn(launch.path, argv);
  }();
  if (!child) {
    log::error(kLog, "Failed to start module {}: {}", launch.name, models::os_error(child.error()));
    return std::nullopt;
  }
  if (!launch.sender.send(msg::Started{launch.name, launch.args, child->pid(), child->handle()})) {
    log::error(kLog, "{}", send_failure);
    return std::nullopt;
  }
  return std::move(*child);
}

// Ends a child that its thread gives up on, so that its readers end too.
void abandon(const platform::Child& child) { (void)child.handle()->kill(); }

std::string port_text(uint16_t port) { return std::to_string(port); }

}  // namespace

std::mutex& spawn_lock() {
  static std::mutex mu;
  return mu;
}

std::vector<std::string> module_command_args(const std::optional<std::vector<std::string>>& args, uint16_t port) {
  if (args) return *args;
  if (port != models::kDefaultPort) return {"--port", port_text(port)};
  return {};
}

std::vector<std::string> notify_command_args(const std::optional<std::vector<std::string>>& args, uint16_t port) {
  std::vector<std::string> argv{"--output-only"};
  if (port != models::kDefaultPort) {
    argv.emplace_back("--port");
    argv.push_back(port_text(port));
  }
  if (args) argv.insert(argv.end(), args->begin(), args->end());
  return argv;
}

std::string read_pipe_tail(platform::OutputPipe pipe, size_t limit) {
  std::string tail;
  char buffer[kReadChunk];
  for (;;) {
    auto n = pipe.read(buffer);  // interrupted reads are retried inside
    if (!n) {
      log::warn(kLog, "Failed to read module output: {}", models::os_error(n.error()));
      break;
    }
    if (*n == 0) break;
    tail.append(buffer, *n);
    if (tail.size() > limit) tail.erase(0, tail.size() - limit);
  }
  pipe.close();
  return tail;
}

std::optional<msg::Notification> parse_notify_line(std::string_view line) {
  log::info(kLog, "hl-notify output: {}", line);
  if (line.empty() || line.front() != '{') return std::nullopt;
  auto value = models::parse_json(line);
  if (!value) {
    log::debug(kLog, "Failed to parse JSON line: {}", value.error().text());
    return std::nullopt;
  }
  log::info(kLog, "hl-notify notification: {}", models::to_json_text(*value));
  auto title = value->find("title");
  auto message = value->find("message");
  if (title == value->end() || !title->is_string() || message == value->end() || !message->is_string()) {
    log::debug(kLog, "JSON notification missing title or message fields");
    return std::nullopt;
  }
  return msg::Notification{title->get<std::string>(), message->get<std::string>()};
}

void spawn_module_thread(Launch launch) { spawn_detached(run_module, std::move(launch)); }

void spawn_notify_thread(Launch launch) { spawn_detached(run_notify_module, std::move(launch)); }

void run_module(Launch launch) {
  auto child = start_child(launch, module_command_args(launch.args, launch.port), "Failed to send Module Started message");
  if (!child) return;
  const uint32_t pid = child->pid();
  TailReader out(child->take_stdout());
  TailReader err(child->take_stderr());
  auto code = child->wait();  // ends the child's group before the readers are joined
  if (!code) {
    log::error(kLog, "Failed to wait on child process");
    abandon(*child);
    return;
  }
  std::string out_tail = out.join();
  std::string err_tail = err.join();
  if (!launch.sender.send(msg::Stopped{launch.name, pid, *code, std::move(out_tail), std::move(err_tail)}))
    log::error(kLog, "Failed to send module stopped message");
}

void run_notify_module(Launch launch) {
  auto child = start_child(launch, notify_command_args(launch.args, launch.port), "Failed to send module started message");
  if (!child) return;
  const uint32_t pid = child->pid();
  TailReader err(child->take_stderr());

  // Standard output, line by line; a line ends at "\n", with a "\r" before it removed.
  {
    platform::OutputPipe out = child->take_stdout();
    std::string pending;
    char buffer[kReadChunk];
    bool open = true;
    auto handle_line = [&](std::string_view line) {
      if (!models::valid_utf8(line)) {
        log::error(kLog, "Failed to read line from hl-notify: {}", "stream did not contain valid UTF-8");
        return true;
      }
      auto note = parse_notify_line(line);
      if (!note) return true;
      const std::string title = note->title;
      const size_t length = note->message.size();
      if (!launch.sender.send(std::move(*note))) {
        log::error(kLog, "Failed to send notification message");
        return false;
      }
      log::info(kLog, "Parsed JSON notification: title='{}', message length={}", title, length);
      return true;
    };
    while (open) {
      auto n = out.read(buffer);
      if (!n) {
        log::error(kLog, "Failed to read line from hl-notify: {}", models::os_error(n.error()));
        break;
      }
      if (*n == 0) {
        if (!pending.empty()) open = handle_line(pending);
        break;
      }
      pending.append(buffer, *n);
      size_t start = 0;
      for (size_t nl; open && (nl = pending.find('\n', start)) != std::string::npos; start = nl + 1) {
        std::string_view line(pending.data() + start, nl - start);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        open = handle_line(line);
      }
      pending.erase(0, start);
    }
    if (!open) {
      abandon(*child);
      return;
    }
  }

  auto code = child->wait();
  if (!code) {
    log::error(kLog, "Failed to wait on child");
    abandon(*child);
    return;
  }
  std::string err_tail = err.join();
  if (*code == 2 && models::utf8_lossy_per_sequence(err_tail).find("No such option: --output-only") != std::string::npos) {
    log::info(kLog, "hl-notify module doesn't support --output-only, falling back to default behavior");
    spawn_module_thread(std::move(launch));  // the generic rule, without the option
    return;
  }
  if (!launch.sender.send(msg::Stopped{launch.name, pid, *code, std::string(), std::move(err_tail)}))
    log::error(kLog, "Failed to send module stopped message");
}

}  // namespace hl::desk::manager
