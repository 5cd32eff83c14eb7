#pragma once
// The standard descriptors as a launcher may hand them over: closed, or a pipe nobody reads.
namespace quenda {

// Run first, before anything opens a descriptor. Opens /dev/null onto each of 0, 1 and 2 that is
// closed, so that no file the program opens later (a lock file, the display connection) takes
// that number and receives what is written to standard output or error. Ignores SIGPIPE, so that
// a write to a stream whose reader has gone fails with EPIPE instead of ending the program;
// children start with the default disposition again (the spawn resets every signal).
void prepare_standard_streams();

}  // namespace quenda
