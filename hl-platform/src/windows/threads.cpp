// Windows: _beginthreadex-free detached threads through CreateThread with a stack size,
// SetThreadDescription / GetThreadDescription for names, CaptureStackBackTrace for stacks, a
// fiber-local slot's callback for calls at thread exit.
#include "hl/platform/threads.h"

#include "win.h"

#include <fmt/format.h>

#include <memory>
#include <utility>
#include <vector>

namespace hl::platform {

namespace {

// The thread-name calls exist from Windows 10 1607 on; older systems (and some wine builds)
// lack them, so they are looked up rather than linked.
using SetDescription = HRESULT(WINAPI*)(HANDLE, PCWSTR);
using GetDescription = HRESULT(WINAPI*)(HANDLE, PWSTR*);

template <class F>
F kernel_function(const char* name) {
  HMODULE kernel = ::GetModuleHandleW(L"kernel32.dll");
  return kernel ? reinterpret_cast<F>(reinterpret_cast<void*>(::GetProcAddress(kernel, name))) : nullptr;
}

struct Start {
  std::function<void()> body;
  std::string name;
};

DWORD WINAPI trampoline(void* arg) {
  std::unique_ptr<Start> start(static_cast<Start*>(arg));
  if (!start->name.empty()) {
    if (auto set = kernel_function<SetDescription>("SetThreadDescription"))
      set(::GetCurrentThread(), win::wide(start->name).c_str());
  }
  start->body();
  return 0;
}

}  // namespace

hl::Result<void, std::error_code> start_detached_thread(std::function<void()> body, const std::string& name,
                                                        size_t stack_bytes) {
  auto start = std::make_unique<Start>(Start{std::move(body), name});
  HANDLE thread = ::CreateThread(nullptr, stack_bytes, trampoline, start.get(), STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
  if (thread == nullptr) return hl::err(win::last_error());
  start.release();  // the thread owns it now
  ::CloseHandle(thread);
  return {};
}

hl::Result<void, std::error_code> lower_thread_priority() {
  if (!::SetThreadPriority(::GetCurrentThread(), THREAD_PRIORITY_BELOW_NORMAL)) return hl::err(win::last_error());
  return {};
}

hl::Result<void, std::error_code> prefer_quick_wakeups() { return {}; }

std::string current_thread_name() {
  auto get = kernel_function<GetDescription>("GetThreadDescription");
  if (get == nullptr) return {};
  PWSTR name = nullptr;
  std::string out;
  if (SUCCEEDED(get(::GetCurrentThread(), &name)) && name != nullptr) out = win::utf8(name);
  ::LocalFree(name);
  return out;
}

// Return addresses, innermost first, each with the module it lies in and its offset there:
// programs carry no symbol table the system could read, so addresses are what there is.
std::vector<std::string> call_stack(int max_frames) {
  if (max_frames <= 0) return {};
  std::vector<void*> frames(static_cast<size_t>(max_frames));
  const USHORT n = ::CaptureStackBackTrace(1, static_cast<DWORD>(frames.size()), frames.data(), nullptr);
  std::vector<std::string> lines;
  for (USHORT i = 0; i < n; ++i) {
    HMODULE module = nullptr;
    wchar_t path[MAX_PATH] = {};
    if (::GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                             static_cast<LPCWSTR>(frames[i]), &module) &&
        ::GetModuleFileNameW(module, path, MAX_PATH) > 0) {
      std::wstring_view name(path);
      if (size_t cut = name.find_last_of(L"\\/"); cut != std::wstring_view::npos) name.remove_prefix(cut + 1);
      lines.push_back(fmt::format("{}+0x{:x} [{}]", win::utf8(name),
                                  reinterpret_cast<uintptr_t>(frames[i]) - reinterpret_cast<uintptr_t>(module),
                                  frames[i]));
    } else {
      lines.push_back(fmt::format("[{}]", frames[i]));
    }
  }
  return lines;
}

namespace {

using ThreadExitCalls = std::vector<std::pair<void (*)(void*), void*>>;

void WINAPI run_thread_exit_calls(void* list) {
  std::unique_ptr<ThreadExitCalls> calls(static_cast<ThreadExitCalls*>(list));
  for (auto& [end, value] : *calls) end(value);
}

// A fiber-local slot whose callback the system calls with the thread's value as the thread
// ends; the value, not storage of the runtime's, carries the list.
DWORD thread_exit_slot() {
  static const DWORD slot = ::FlsAlloc(run_thread_exit_calls);
  return slot;
}

}  // namespace

void at_thread_exit(void (*end)(void*), void* value) {
  const DWORD slot = thread_exit_slot();
  if (slot == FLS_OUT_OF_INDEXES) return;  // the object outlives its thread
  auto* calls = static_cast<ThreadExitCalls*>(::FlsGetValue(slot));
  if (calls == nullptr) {
    calls = new ThreadExitCalls();
    if (!::FlsSetValue(slot, calls)) {
      delete calls;
      return;
    }
  }
  calls->emplace_back(end, value);
}

}  // namespace hl::platform
