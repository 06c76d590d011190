// What both programs answer to --help and --version.
#ifndef CLI_HELP_OR_VERSION_H
#define CLI_HELP_OR_VERSION_H

// When `arg` is "--help", prints `help`; when it is "--version", prints
// "`program` VERSION"; either way the process then ends with status 0.
// Any other argument returns at once.
void exit_if_help_or_version(const char* arg, const char* program, const char* help);

#endif
