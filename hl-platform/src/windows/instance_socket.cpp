// Windows: the single instance as a named pipe "\\.\pipe\<app id>-<user SID>-<logon session>",
// which only the user may open (its DACL names the user alone) and no other machine may reach.
// The first instance owns it; a later start writes its call as one message and waits for the
// acknowledgement. The listener slot holds the pipe's handle.
#include "hl/platform/instance_socket.h"

#include <fmt/format.h>

#include "../instance_call.h"
#include "win.h"

#include <sddl.h>  // after windows.h (win.h)

namespace hl::platform {

namespace {

struct Identity {
  std::wstring sid;
  LUID session{};
};

std::optional<Identity> own_identity() {
  HANDLE raw = nullptr;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &raw)) return std::nullopt;
  win::Handle token(raw);
  alignas(TOKEN_USER) unsigned char user[256];
  DWORD n = 0;
  if (!::GetTokenInformation(token.get(), TokenUser, user, sizeof user, &n)) return std::nullopt;
  LPWSTR text = nullptr;
  if (!::ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(user)->User.Sid, &text)) return std::nullopt;
  Identity id;
  id.sid = text;
  ::LocalFree(text);
  TOKEN_STATISTICS stats{};
  if (::GetTokenInformation(token.get(), TokenStatistics, &stats, sizeof stats, &n)) id.session = stats.AuthenticationId;
  return id;
}

std::wstring pipe_name(const std::string& app_id, const Identity& id) {
  return win::wide(fmt::format("\\\\.\\pipe\\{}-{}-{:x}{:08x}", app_id, win::utf8(id.sid),
                               static_cast<uint32_t>(id.session.HighPart), id.session.LowPart));
}

DWORD left_ms(std::chrono::steady_clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  return left.count() > 0 ? static_cast<DWORD>(left.count()) : 0;
}

// One overlapped read or write of a whole message on the pipe within the deadline, cancelled
// when it passes. A message longer than `size` fails the read.
bool transfer(HANDLE h, bool write, char* data, DWORD size, DWORD& n, std::chrono::steady_clock::time_point deadline) {
  win::Handle event(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
  if (!event.valid()) return false;
  OVERLAPPED o{};
  o.hEvent = event.get();
  const BOOL done = write ? ::WriteFile(h, data, size, nullptr, &o) : ::ReadFile(h, data, size, nullptr, &o);
  if (!done && ::GetLastError() != ERROR_IO_PENDING) return false;
  if (::WaitForSingleObject(event.get(), left_ms(deadline)) != WAIT_OBJECT_0) {
    ::CancelIo(h);
    ::GetOverlappedResult(h, &o, &n, TRUE);
    return false;
  }
  return ::GetOverlappedResult(h, &o, &n, FALSE) && (!write || n == size);
}

// Writes `data` and reads one message back, each within the deadline.
bool exchange(HANDLE h, std::string data, std::string& reply, std::chrono::steady_clock::time_point deadline) {
  DWORD n = 0;
  if (!transfer(h, true, data.data(), static_cast<DWORD>(data.size()), n, deadline)) return false;
  char buf[64];
  if (!transfer(h, false, buf, sizeof buf, n, deadline)) return false;
  reply.assign(buf, n);
  return true;
}

}  // namespace

std::string instance_socket_name(const std::string& app_id) {
  auto id = own_identity();
  return id ? win::utf8(pipe_name(app_id, *id)) : app_id;
}

tl::expected<InstanceClaim, std::error_code> claim_instance(const std::string& app_id, const InstanceCall& call,
                                                           std::chrono::milliseconds ack_timeout) {
  auto id = own_identity();
  if (!id) return tl::unexpected(win::last_error());
  const std::wstring name = pipe_name(app_id, *id);
  const auto deadline = std::chrono::steady_clock::now() + ack_timeout;
  const std::wstring sddl = L"D:P(A;;GA;;;" + id->sid + L")";
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &descriptor, nullptr))
    return tl::unexpected(win::last_error());
  SECURITY_ATTRIBUTES attributes{sizeof attributes, descriptor, FALSE};
  for (;;) {
    HANDLE server = ::CreateNamedPipeW(
        name.c_str(), PIPE_ACCESS_DUPLEX | FILE_FLAG_FIRST_PIPE_INSTANCE | FILE_FLAG_OVERLAPPED,
        PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1, 4096,
        static_cast<DWORD>(kMaxInstanceCall), 0, &attributes);
    if (server != INVALID_HANDLE_VALUE) {
      ::LocalFree(descriptor);
      return InstanceClaim{win::handle_slot(server), false};
    }
    const DWORD create_error = ::GetLastError();
    if (create_error != ERROR_ACCESS_DENIED && create_error != ERROR_PIPE_BUSY) {
      ::LocalFree(descriptor);
      return tl::unexpected(win::error(create_error));
    }
    // Another instance owns the name: hand over to it.
    win::Handle client(::CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                     FILE_FLAG_OVERLAPPED | SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION, nullptr));
    if (!client.valid()) {
      const DWORD open_error = ::GetLastError();
      if (open_error == ERROR_FILE_NOT_FOUND) continue;  // it ended meanwhile: claim the name again
      if (open_error != ERROR_PIPE_BUSY || left_ms(deadline) == 0 || !::WaitNamedPipeW(name.c_str(), left_ms(deadline))) {
        ::LocalFree(descriptor);
        return tl::unexpected(open_error == ERROR_PIPE_BUSY ? std::make_error_code(std::errc::timed_out)
                                                            : win::error(open_error));
      }
      continue;
    }
    ::LocalFree(descriptor);
    DWORD mode = PIPE_READMODE_MESSAGE;
    ::SetNamedPipeHandleState(client.get(), &mode, nullptr, nullptr);
    std::string reply;
    if (!exchange(client.get(), encode_instance_call(call), reply, deadline) || reply.empty())
      return tl::unexpected(std::make_error_code(std::errc::timed_out));
    return InstanceClaim{-1, true};
  }
}

std::optional<InstanceCall> accept_instance_call(int listener, std::chrono::milliseconds read_timeout) {
  // Waits for the next caller; the pipe has one instance, so later callers wait their turn.
  HANDLE pipe = win::slot_handle(listener);
  win::Handle event(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
  if (!event.valid()) return std::nullopt;
  OVERLAPPED o{};
  o.hEvent = event.get();
  if (!::ConnectNamedPipe(pipe, &o)) {
    const DWORD e = ::GetLastError();
    DWORD n = 0;
    if (e == ERROR_IO_PENDING) {
      if (!::GetOverlappedResult(pipe, &o, &n, TRUE)) return std::nullopt;
    } else if (e != ERROR_PIPE_CONNECTED) {
      return std::nullopt;
    }
  }
  struct Disconnect {
    HANDLE pipe;
    ~Disconnect() { ::DisconnectNamedPipe(pipe); }
  } disconnect{pipe};
  const auto deadline = std::chrono::steady_clock::now() + read_timeout;
  // The call is one message; one longer than the limit fails the read.
  std::string data(kMaxInstanceCall, '\0');
  DWORD n = 0;
  if (!transfer(pipe, false, data.data(), static_cast<DWORD>(data.size()), n, deadline)) return std::nullopt;
  data.resize(n);
  auto call = decode_instance_call(data);
  if (!call) return std::nullopt;
  std::string ack = "ok\n";
  if (!transfer(pipe, true, ack.data(), static_cast<DWORD>(ack.size()), n, deadline)) return std::nullopt;
  ::FlushFileBuffers(pipe);
  return call;
}

}  // namespace hl::platform
