// The hl-desk program: its whole body lives in hl-desk-lib.
#include "hl/desk/cli.h"

int main(int argc, char** argv) { return hl::desk::main(argc, argv); }
