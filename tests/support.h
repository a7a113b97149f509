// Test-side helpers: load the built library as a host does, run a decode
// in a child process (a fatal stop ends the process), build code files
// from lists of codes, read the decoder's table of cases, and ask the model
// decoder what a code file restores.
#ifndef DECOMPRIMA_TESTS_SUPPORT_H
#define DECOMPRIMA_TESTS_SUPPORT_H

#include "code_stream.h"

#include <sys/types.h>

#include <cstdint>
#include <set>
#include <string>
#include <vector>

typedef int (*decomprima_fn)(char *, char *);

// decomprima() from the built shared library, loaded with dlopen().
decomprima_fn load_decomprima();
void *library_handle();

// A fresh directory per test, removed at the end of the test program.
std::string temp_dir();
std::string temp_path(const std::string &name);

bytes read_file(const std::string &path);
void write_file(const std::string &path, const bytes &content);
bool file_exists(const std::string &path);
// The names in a directory, but . and ..; throws where it cannot be read.
std::set<std::string> directory_names(const std::string &dir);
bytes to_bytes(const std::string &text);

// How a decode in a child process ended.
struct outcome {
    bool returned;  // decomprima() returned (else the process exited inside it)
    int value;      // its result, or the exit status of the fatal stop
    std::string stderr_bytes;
};
bool operator==(const outcome &a, const outcome &b);
std::ostream &operator<<(std::ostream &os, const outcome &o);

outcome returned(int result);
outcome fatal(int status);  // with the message that status writes

// Calls decomprima(code, restored) in a forked child; stderr is captured
// byte for byte.
outcome decode_in_child(const char *code_path, const char *restored_path);

// Writes content to a code file, decodes it in a child, and reads back the
// restored file.
struct decode_result {
    outcome how;
    bytes restored;
};
decode_result decode_bytes(const bytes &code_file);

// Runs a program with arguments, capturing its exit status and stderr.
struct run_result {
    int status;  // exit status, or 128 + signal
    std::string stdout_bytes;
    std::string stderr_bytes;
};
run_result run_program(const std::vector<std::string> &argv);
/* Waits for the process pid, whose standard output and error went to
   out_path and err_path, and gathers what it left. */
run_result wait_for_run(pid_t pid, const std::string &out_path, const std::string &err_path);

// What decomprima() must make of a code file, as the model decoder
// (fuzz/model_decoder.h) restores it: outcome, stderr bytes and restored
// bytes, for any bytes at all.
decode_result model_decode(const bytes &code_file);

// One row of the decoder's table of cases (tests/cases/make_cases.py): its
// name and what decomprima() makes of its code file; the files themselves
// are read when a test needs them.
struct table_case {
    std::string name;
    outcome how;
};
std::vector<table_case> table_cases();
bytes table_code_file(const std::string &name);
bytes table_restored_file(const std::string &name);

#endif
