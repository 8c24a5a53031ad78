// The other process of the cross-process lock test: takes the lock named by its argument,
// writes "1" (taken) or "0" (refused) to its standard output and waits to be ended.
#include <windows.h>

#include <cstdio>

#include "hl/client/single_instance.h"

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  auto lock = hl::client::SingleInstance::create(argv[1]);
  std::fputs(lock ? "1" : "0", stdout);
  std::fflush(stdout);
  ::Sleep(INFINITE);
  return 0;
}
