// hl-test-console-event <pid> <c|break>: sends Ctrl+C or Ctrl+Break to the console of process
// <pid>. A process of its own, started without a console, does it for ProgramRun: it joins
// that console, ignores the event itself and ends; wine refuses a second join in one process.
#include <windows.h>

#include <cstdlib>
#include <cstring>

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  const DWORD pid = static_cast<DWORD>(std::strtoul(argv[1], nullptr, 10));
  const DWORD event = std::strcmp(argv[2], "c") == 0 ? CTRL_C_EVENT : CTRL_BREAK_EVENT;
  ::FreeConsole();
  if (!::AttachConsole(pid)) return 1;
  ::SetConsoleCtrlHandler(nullptr, TRUE);
  return ::GenerateConsoleCtrlEvent(event, 0) ? 0 : 1;
}
