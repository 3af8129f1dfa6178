/*
 * Passes the command line to the CLI entry point and returns its exit status.
 */
#include "cli/entry.hpp"

int main(int argc, char** argv) { return ombrix::cli::main_entry(argc, argv); }
