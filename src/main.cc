/*
 * Hands the command line to ze::cli::Execute and returns its result.
 */
#include "cli/root.h"

int main(int argc, char** argv) { return ze::cli::Execute(argc, argv); }
