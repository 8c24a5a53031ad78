// The hl-notify program: its whole body lives in hl-notify-lib.
#include "hl/notify/cli.h"

int main(int argc, char** argv) { return hl::notify::main(argc, argv); }
