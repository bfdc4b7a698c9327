/*
 * Hands the process arguments to velk_core_main and exits with its result.
 */
#include "velk/core/core.h"

int main(int argc, char** argv) { return velk_core_main(argc, argv); }
