// Child processes on Windows: each child in a job object of its own that kills its processes
// when its last handle closes (so a module's helpers end with the module, and every module
// ends with this program, however it ends), started suspended so it joins the job before it
// runs, without a console window, with exactly three inherited handles.
//
// The output pipes are named pipes read with overlapped reads, so that a read can wait for the
// bytes and for the child's end at once: once the child has ended, what is in the pipe then is
// the last of its output, even while a helper still holds the write end.
#include "hl/platform/process.h"

#include <algorithm>
#include <atomic>
#include <string>

#include "win.h"

namespace hl::platform {

namespace {

// The read end (overlapped, not inheritable) and the write end (inheritable) of one pipe.
bool output_pipe(win::Handle& read_end, win::Handle& write_end) {
  static std::atomic<unsigned> counter{0};
  const std::wstring name = L"\\\\.\\pipe\\hl-output-" + std::to_wstring(::GetCurrentProcessId()) + L"-" +
                            std::to_wstring(counter++) + L"-" + std::to_wstring(::GetTickCount64());
  read_end.reset(::CreateNamedPipeW(name.c_str(), PIPE_ACCESS_INBOUND | FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE,
                                    PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1, 0,
                                    65536, 0, nullptr));
  if (!read_end.valid()) return false;
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  write_end.reset(::CreateFileW(name.c_str(), GENERIC_WRITE, 0, &inherit, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  return write_end.valid();
}

// This process's standard input as an inheritable handle (a NUL device when it has none).
win::Handle inheritable_input() {
  HANDLE own = ::GetStdHandle(STD_INPUT_HANDLE);
  HANDLE copy = INVALID_HANDLE_VALUE;
  if (own != nullptr && own != INVALID_HANDLE_VALUE &&
      ::DuplicateHandle(::GetCurrentProcess(), own, ::GetCurrentProcess(), &copy, 0, TRUE, DUPLICATE_SAME_ACCESS))
    return win::Handle(copy);
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  return win::Handle(::CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, OPEN_EXISTING, 0,
                                   nullptr));
}

win::Handle kill_on_close_job() {
  win::Handle job(::CreateJobObjectW(nullptr, nullptr));
  if (job.get() == nullptr) return win::Handle();
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
  limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
  if (!::SetInformationJobObject(job.get(), JobObjectExtendedLimitInformation, &limits, sizeof limits))
    return win::Handle();
  return job;
}

// What a stopped child's exit code is: TerminateProcess's, as for a crash.
constexpr UINT kTerminatedExitCode = 1;

}  // namespace

// ---- ProcessHandle ----

ProcessHandle::~ProcessHandle() {
  if (group_ >= 0) ::CloseHandle(win::slot_handle(group_));  // kills what is left in the job
  if (fd_ >= 0) ::CloseHandle(win::slot_handle(fd_));
}

// Windows has no signals: every request to end is TerminateProcess.
std::error_code ProcessHandle::send_signal(int) const {
  if (!::TerminateProcess(win::slot_handle(fd_), kTerminatedExitCode)) {
    if (::WaitForSingleObject(win::slot_handle(fd_), 0) == WAIT_OBJECT_0)
      return std::make_error_code(std::errc::no_such_process);
    return win::last_error();
  }
  return {};
}

std::error_code ProcessHandle::request_termination() const { return send_signal(0); }

std::error_code ProcessHandle::kill() const { return send_signal(0); }

// ---- OutputPipe ----


void OutputPipe::close() {
  if (fd_ >= 0) ::CloseHandle(win::slot_handle(fd_));
  fd_ = -1;
  process_.reset();
}

tl::expected<size_t, std::error_code> OutputPipe::read(std::span<char> buffer) {
  if (fd_ < 0) return tl::unexpected(std::make_error_code(std::errc::bad_file_descriptor));
  if (buffer.empty()) return 0;
  HANDLE pipe = win::slot_handle(fd_);
  size_t want = std::min<size_t>(buffer.size(), 0x40000000);
  if (draining_) {
    if (drain_left_ == 0) return 0;
    want = std::min(want, drain_left_);
  }
  win::Handle event(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
  if (event.get() == nullptr) return tl::unexpected(win::last_error());
  OVERLAPPED op{};
  op.hEvent = event.get();
  DWORD n = 0;
  bool ended_while_reading = false;
  if (!::ReadFile(pipe, buffer.data(), static_cast<DWORD>(want), nullptr, &op)) {
    const DWORD e = ::GetLastError();
    if (e == ERROR_BROKEN_PIPE) return 0;
    if (e != ERROR_IO_PENDING) return tl::unexpected(win::error(e));
    if (!draining_ && process_) {
      HANDLE waits[2] = {event.get(), win::slot_handle(process_->fd())};
      const DWORD woke = ::WaitForMultipleObjects(2, waits, FALSE, INFINITE);
      if (woke == WAIT_OBJECT_0 + 1) {
        // The child has ended: what is in the pipe now is the last of its output.
        ::CancelIoEx(pipe, &op);
        DWORD pending = 0;
        if (!::PeekNamedPipe(pipe, nullptr, 0, nullptr, &pending, nullptr)) pending = 0;
        draining_ = true;
        drain_left_ = pending;
        ended_while_reading = true;
      }
    }
  }
  if (!::GetOverlappedResult(pipe, &op, &n, TRUE)) {
    const DWORD e = ::GetLastError();
    if (e == ERROR_BROKEN_PIPE) return 0;
    if (e != ERROR_OPERATION_ABORTED) return tl::unexpected(win::error(e));
    // Cancelled at the child's end with nothing read: read what was pending.
    return read(buffer);
  }
  // Bytes that the cancelled read took anyway were not in the pipe when it was looked at.
  if (draining_ && !ended_while_reading) drain_left_ = n == 0 ? 0 : drain_left_ - std::min<size_t>(drain_left_, n);
  return static_cast<size_t>(n);
}

// ---- Child ----

Child::~Child() {
  if (!handle_ || reaped_) return;
  (void)handle_->kill();
  if (handle_->group() >= 0) ::TerminateJobObject(win::slot_handle(handle_->group()), kTerminatedExitCode);
  ::WaitForSingleObject(win::slot_handle(handle_->fd()), INFINITE);
}

tl::expected<uint32_t, std::error_code> Child::wait() {
  if (reaped_) return tl::unexpected(std::make_error_code(std::errc::no_child_process));
  HANDLE process = win::slot_handle(handle_->fd());
  if (::WaitForSingleObject(process, INFINITE) != WAIT_OBJECT_0) return tl::unexpected(win::last_error());
  // The rest of the child's job: helpers it started end with it.
  if (handle_->group() >= 0) ::TerminateJobObject(win::slot_handle(handle_->group()), kTerminatedExitCode);
  DWORD code = 0;
  if (!::GetExitCodeProcess(process, &code)) return tl::unexpected(win::last_error());
  reaped_ = true;
  return static_cast<uint32_t>(code);
}

// ---- spawn ----

tl::expected<Child, std::error_code> spawn(const std::filesystem::path& program, const std::vector<std::string>& args) {
  std::wstring line = win::quoted_argument(program.native());
  for (const std::string& a : args) line += L' ' + win::quoted_argument(win::wide(a));

  win::Handle out_read, out_write, err_read, err_write;
  if (!output_pipe(out_read, out_write) || !output_pipe(err_read, err_write)) return tl::unexpected(win::last_error());
  win::Handle input = inheritable_input();
  win::Handle job = kill_on_close_job();
  if (!input.valid() || !job.valid()) return tl::unexpected(win::last_error());

  // Exactly these three handles reach the child, whatever else is inheritable meanwhile.
  HANDLE inherited[3] = {input.get(), out_write.get(), err_write.get()};
  SIZE_T size = 0;
  ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
  std::string storage(size, '\0');
  auto* attributes = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage.data());
  if (!::InitializeProcThreadAttributeList(attributes, 1, 0, &size)) return tl::unexpected(win::last_error());
  struct ListEnd {
    LPPROC_THREAD_ATTRIBUTE_LIST list;
    ~ListEnd() { ::DeleteProcThreadAttributeList(list); }
  } list_end{attributes};
  if (!::UpdateProcThreadAttribute(attributes, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited, sizeof inherited, nullptr,
                                   nullptr))
    return tl::unexpected(win::last_error());

  STARTUPINFOEXW si{};
  si.StartupInfo.cb = sizeof si;
  si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  si.StartupInfo.hStdInput = input.get();
  si.StartupInfo.hStdOutput = out_write.get();
  si.StartupInfo.hStdError = err_write.get();
  si.lpAttributeList = attributes;
  PROCESS_INFORMATION pi{};
  const std::wstring application = win::system_path(program);
  if (!::CreateProcessW(application.c_str(), line.data(), nullptr, nullptr, TRUE,
                        CREATE_SUSPENDED | CREATE_NO_WINDOW | CREATE_UNICODE_ENVIRONMENT | EXTENDED_STARTUPINFO_PRESENT,
                        nullptr, nullptr, &si.StartupInfo, &pi))
    return tl::unexpected(win::last_error());
  win::Handle process(pi.hProcess), thread(pi.hThread);
  if (!::AssignProcessToJobObject(job.get(), process.get())) {
    const std::error_code e = win::last_error();
    ::TerminateProcess(process.get(), kTerminatedExitCode);
    return tl::unexpected(e);
  }
  ::ResumeThread(thread.get());

  auto handle = std::make_shared<const ProcessHandle>(win::handle_slot(process.release()), pi.dwProcessId,
                                                      win::handle_slot(job.release()));
  OutputPipe out_pipe(win::handle_slot(out_read.release()), handle), err_pipe(win::handle_slot(err_read.release()), handle);
  return Child(std::move(handle), std::move(out_pipe), std::move(err_pipe));
}

}  // namespace hl::platform
