// hl-test-console-event <pid>: sends Ctrl+C to the console of process <pid>. A process of its
// own, started without a console, does it for ProgramRun: it joins that console, ignores the
// event itself and ends; wine refuses a second join in one process.
#include <windows.h>

#include <cstdlib>

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  const DWORD pid = static_cast<DWORD>(std::strtoul(argv[1], nullptr, 10));
  ::FreeConsole();
  if (!::AttachConsole(pid)) return 1;
  ::SetConsoleCtrlHandler(nullptr, TRUE);
  return ::GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0) ? 0 : 1;
}
