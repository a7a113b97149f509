// The command-line tools, run as a user runs them: one table of cases, each
// starting from a few files in an empty directory, with standard input
// from a file, nothing or a terminal, and standard output to a file, a
// terminal, a file of the directory appended to (>>) or a pipe nobody
// reads, and checked for the exit status, the exact bytes on stderr and on
// stdout, and every file in the directory afterwards, byte for byte.
#include "support.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <map>
#include <sstream>
#include <stdexcept>
#include <utility>

#include <gtest/gtest.h>

namespace {

using files = std::map<std::string, std::string>;

const std::string abababa_codes("\x80\x10\x48\x50\x28\x24\x04", 7);  // restores "ABABABA"
// The same codes with the checksum trailer that decomprima-encode adds.
const std::string abababa_checked =
    abababa_codes + std::string(
                        "\x89LZW\x07\0\0\0\0\0\0\0"
                        "\xe0\x31\xdf\xa1\xad\x78\x12\x17\xe2\x07\x6e\x84",
                        24);
// One bit of a code changed: the library restores "CBCBCBC" from it without
// a complaint; the checksum tells.
std::string damaged(std::string file, size_t bit)
{
    // Bits count from the most significant bit of each byte: bit 16 is byte 2, mask 0x80; bit 57
    // is byte 7, mask 0x40. The file arrives by value, so the caller's string stays as it was.
    file[bit / 8] = static_cast<char>(file[bit / 8] ^ (0x80 >> (bit % 8)));
    return file;
}
// Bit 16 falls in byte 2, inside the seven code bytes and before the trailer, which starts at byte
// 7 of the 31.
const std::string abababa_damaged = damaged(abababa_checked, 16);
// What may follow the end code, each wrong in its own way: one byte
// appended; one byte appended and a code bit flipped, which leaves no
// trailer in the last 24 bytes; a flipped bit in the trailer's magic and
// one in the codes, which leaves the magic within reach but its check
// failed; a trailer cut short; bytes appended to a bare stream.
const std::string abababa_appended = abababa_checked + "x";
// The flipped code bit comes from abababa_damaged, and the trailing "x" shifts the trailer one
// byte away from the file's end.
const std::string abababa_appended_damaged = abababa_damaged + "x";
// abababa_damaged already has bit 16 flipped; bit 57 adds a flip in byte 7, the trailer's first
// byte, so both faults are present at once.
const std::string abababa_magic_damaged = damaged(abababa_damaged, 7 * 8 + 1);
// 31 bytes cut by 5 leave 26, which is 19 bytes after the 7 code bytes. The cut_trailer case
// expects exactly that count in its message.
const std::string abababa_cut = abababa_checked.substr(0, abababa_checked.size() - 5);
// Three bytes follow the end code here, the "3 bytes after the end code" that
// test_finds_what_follows_the_codes expects for bare.lzw.
const std::string bare_appended = abababa_codes + "xyz";
// The map orders these by name, but -t reports them in command-line order, so the expected stderr
// in the table follows the command and not this map.
const files after_codes{{"appended.lzw", abababa_appended},
                        {"two-faults.lzw", abababa_appended_damaged},
                        {"magic.lzw", abababa_magic_damaged},
                        {"cut.lzw", abababa_cut},
                        {"bare.lzw", bare_appended}};
// Code files one after another, as cat writes them: each checked, a bare
// one last, a damaged one second.
const files streams{{"two.lzw", abababa_checked + abababa_checked},
                    {"then-bare.lzw", abababa_checked + abababa_codes},
                    {"then-damaged.lzw", abababa_checked + abababa_damaged}};
// Only five bytes. The tools restore "a" from it before they stop, which bad_out and the "1 byte
// restored" messages rely on.
const std::string invalid_codes("\x80\x18\x60\x70\x10", 5);  // "a", then a code above the next free
// Its text matters only for text_file_as_code_file_is_named and text_notes_code, where notes stand
// where codes or restored bytes are expected.
const std::string notes = "my notes\n";
// This must match decomprima_stop_message for DECOMPRIMA_INVALID_CODE_FILE in statuses.h byte for
// byte, since the library writes that text to stderr before the tool adds its own line.
const std::string invalid_message = "Fichier de codes invalide!\n";
// This must match decomprima_stop_message for DECOMPRIMA_DICTIONARY_OVERFLOW in statuses.h byte
// for byte.
const std::string overflow_message = "Depassement de capacite du dictionary!\n";

// A run of 600 codes, each one "A" longer than the one before: 180,899
// bytes, more than a pipe holds.
std::string a_run_codes()
{
    // The run opens with 256 and one literal. Each later code is the next number after the one
    // before, so the loop below adds exactly 600 codes, 258 through 857.
    std::vector<uint32_t> codes{256, 'A'};
    for (uint32_t code = 258; code < 258 + 600; code++)
        codes.push_back(code);
    // The stream ends with 257. With the two leading codes that makes 603 codes in all.
    codes.push_back(257);
    bytes b = pack_codes(codes);
    return std::string(b.begin(), b.end());
}

// "A" 3839 times, each after the first adding an entry, then one more
// literal when the dictionary is full.
std::string overflow_codes()
{
    // One 256 and then 3840 copies of 'A'. The expected message for full.lzw counts 3839 restored
    // bytes, so the library stops on the 3840th literal with status 5.
    std::vector<uint32_t> codes{256};
    codes.insert(codes.end(), 3840, 'A');
    bytes b = pack_codes(codes);
    return std::string(b.begin(), b.end());
}

// 8000 bytes that do not compress: their code file is larger than 4 KiB.
std::string noise()
{
    // A fixed seed makes the same 8000 bytes on every run, so
    // encoder_file_size_limit_leaves_nothing always meets the 4096-byte limit.
    std::string n;
    uint32_t x = 12345;
    for (int i = 0; i < 8000; i++) {
        // This linear congruential step wraps modulo 2^32 because x is uint32_t.
        x = x * 1103515245 + 12345;
        // x >> 23 leaves 9 bits, and the char cast keeps the low 8 of them, bits 23 through 30 of
        // x.
        n.push_back(static_cast<char>(x >> 23));
    }
    return n;
}

// A code file large enough for the library to start its threads (2 MiB
// of codes or more), and what it restores: generations of literals, each
// filling the table.
std::string threaded_restored;
// This fills threaded_restored as a side effect. It runs when threaded_code_file is initialized,
// so threaded_restored must be defined above that variable and large_code_out below it, or the
// static initialization order breaks the expected output.
std::string threaded_codes()
{
    std::vector<uint32_t> codes;
    // Each pass adds 3840 codes, one 256 and 3839 literals. The loop stops once there are
    // 1,750,000 codes or more, which takes 456 passes: 1,751,040 codes and 1,750,584 restored
    // bytes.
    while (codes.size() < 3500000 / 2) {
        codes.push_back(256);
        // 3839 literals per generation is the most that overflow_codes shows the library takes
        // after one 256, so each generation fills the table without reaching status 5.
        for (uint32_t i = 0; i < 3839; i++) {
            // codes.size() shifts the letter pattern from one generation to the next. For example,
            // i = 0 with 1 code already present gives 'a' + 1, which is 'b'.
            uint32_t byte = 'a' + (i * 7 + codes.size()) % 26;
            codes.push_back(byte);
            threaded_restored.push_back(static_cast<char>(byte));
        }
    }
    // 257 ends the stream. The large_bare_stream case appends one byte after this code to test
    // what follows it.
    codes.push_back(257);
    bytes b = pack_codes(codes);
    return std::string(b.begin(), b.end());
}
const std::string threaded_code_file = threaded_codes();

// The files a case starts or ends with.
// A script of the simplest kind: no main guard, no threads of its own.
const std::string python_script =
    "import restore\n"
    "print(restore.restore_isolated('code.lzw', 'out.txt'), "
    "restore.restore_isolated('bad.lzw', 'bad.txt'))\n";

// The file sets below are the directory contents before and after a case. Because after is
// compared as a whole map, any file a tool leaves behind fails the case.
const files none;
const files code{{"code.lzw", abababa_codes}};
const files code_notes{{"code.lzw", abababa_codes}, {"notes.txt", notes}};
const files code_out{{"code.lzw", abababa_codes}, {"out.txt", "ABABABA"}};
const files large_code{{"code.lzw", threaded_code_file}};
const files large_code_out{{"code.lzw", threaded_code_file}, {"out.txt", threaded_restored}};
// -f replaces the notes with the restored bytes, and code.lzw stays as it was.
const files code_notes_restored{{"code.lzw", abababa_codes}, {"notes.txt", "ABABABA"}};
const files text{{"in.txt", "ABABABA"}};
// The encoder adds the trailer by default, so its output for in.txt equals abababa_checked.
const files text_code{{"in.txt", "ABABABA"}, {"code.lzw", abababa_checked}};
// With --no-check the encoder writes only the codes, abababa_codes.
const files text_bare{{"in.txt", "ABABABA"}, {"code.lzw", abababa_codes}};
const files checked{{"code.lzw", abababa_checked}};
const files checked_out{{"code.lzw", abababa_checked}, {"out.txt", "ABABABA"}};
const files damaged_file{{"code.lzw", abababa_damaged}};
const files mixed{{"code.lzw", abababa_checked},
                  {"bare.lzw", abababa_codes},
                  {"bad.lzw", invalid_codes},
                  {"damaged.lzw", abababa_damaged},
                  {"notes.txt", notes}};
// code.lzw holds the notes, so encoder_force_overwrites can show that -f replaced it with
// abababa_checked.
const files text_notes_code{{"in.txt", "ABABABA"}, {"code.lzw", notes}};
const files bad{{"bad.lzw", invalid_codes}};
// "a" is what the library restores from invalid_codes before it stops; only --keep-partial leaves
// it in out.txt.
const files bad_out{{"bad.lzw", invalid_codes}, {"out.txt", "a"}};
const files run{{"run.lzw", a_run_codes()}};
const files full{{"full.lzw", overflow_codes()}};
const files big{{"big", noise()}};
const files code_log{{"code.lzw", abababa_codes}, {"log", "keep\n"}};
// The restored bytes follow "keep\n" with no newline added, which shows the tool appended rather
// than truncated the log.
const files code_log_appended{{"code.lzw", abababa_codes}, {"log", "keep\nABABABA"}};
const files text_log{{"in.txt", "ABABABA"}, {"log", "keep\n"}};
// The encoder's checked output is appended in the same way after "keep\n".
const files text_log_appended{{"in.txt", "ABABABA"}, {"log", "keep\n" + abababa_checked}};

// Standard output: a file outside the directory, read back as the stdout
// bytes; a terminal; the directory's file "log", opened for appending as
// ">> log" does; a pipe whose reader is gone, with SIGPIPE ignored.
enum stdout_kind { to_file, to_terminal, appending_to_log, to_closed_pipe };

// Each row of cases below is one run of a tool. The aggregate initializer's field order is the
// table's column order.
struct cli_case {
    const char *name;
    const char *command;  // program and arguments, split at spaces
    files before;
    // Compared by content with terminal in run_in, so "(terminal)" stands for the pseudo-terminal
    // and cannot name a real stdin file.
    const char *stdin_file;  // one of the files before, or "" for /dev/null
    stdout_kind stdout_to;
    // The expected exit status. A run ended by a signal counts as 128 plus the signal number, and
    // a child that fails before exec gives 127.
    int status;
    std::string stderr_bytes;
    std::string stdout_bytes;
    files after;
    // The default member initializer lets rows leave this column out. Only the two file-size-limit
    // rows give 4096.
    long file_size_limit = 0;  // bytes, as ulimit -f sets it; 0: none
};

// A sentinel for stdin_file. run_in compares it as a string, not as a pointer.
const char *const terminal = "(terminal)";

// gtest prints a parameter through this when a case fails, so failures name the case.
std::ostream &operator<<(std::ostream &os, const cli_case &c) { return os << c.name; }

// clang-format off
const cli_case cases[] = {
    // name, command, files before, stdin, stdout, status, stderr, stdout bytes, files after
    {"restores_into_a_new_file", "decomprima code.lzw out.txt", code, "", to_file,
     0, "", "", code_out},
    {"refuses_an_existing_restored_file", "decomprima code.lzw notes.txt", code_notes, "", to_file,
     2, "decomprima: restored file 'notes.txt' exists; use -f to overwrite\n", "", code_notes},
    {"swapped_arguments_leave_both_files", "decomprima notes.txt code.lzw", code_notes, "", to_file,
     2, "decomprima: restored file 'code.lzw' exists; use -f to overwrite\n", "", code_notes},
    {"force_overwrites", "decomprima -f code.lzw notes.txt", code_notes, "", to_file,
     0, "", "", code_notes_restored},
    {"long_force_after_the_files", "decomprima code.lzw notes.txt --force", code_notes, "", to_file,
     0, "", "", code_notes_restored},
    {"restored_file_is_the_code_file", "decomprima code.lzw ./code.lzw", code, "", to_file,
     2, "decomprima: restored file './code.lzw' is the code file itself\n", "", code},
    {"restored_file_is_the_code_file_on_stdin", "decomprima -f - code.lzw", code, "code.lzw",
     to_file,
     2, "decomprima: restored file 'code.lzw' is the code file itself\n", "", code},
    {"devices_are_written_without_force", "decomprima code.lzw /dev/null", code, "", to_file,
     0, "", "", code},
    {"dev_stdout_redirected_to_a_file", "decomprima code.lzw /dev/stdout", code, "", to_file,
     0, "", "ABABABA", code},
    {"code_file_from_stdin", "decomprima - out.txt", code, "code.lzw", to_file,
     0, "", "", code_out},
    {"restored_file_to_stdout", "decomprima code.lzw -", code, "", to_file,
     0, "", "ABABABA", code},
    {"stdin_to_stdout", "decomprima - -", code, "code.lzw", to_file,
     0, "", "ABABABA", code},
    {"restores_to_a_terminal", "decomprima code.lzw -", code, "", to_terminal,
     0, "", "ABABABA", code},
    {"fatal_stop_removes_the_partial_file", "decomprima bad.lzw out.txt", bad, "", to_file,
     4, invalid_message + "decomprima: bad.lzw: invalid code file "
                          "(1 byte restored before the fault, removed)\n", "", bad},
    {"text_file_as_code_file_is_named", "decomprima notes.txt new.out", code_notes, "", to_file,
     4, invalid_message + "decomprima: notes.txt: invalid code file "
                          "(0 bytes restored before the fault, removed)\n", "", code_notes},
    {"dictionary_overflow_is_named", "decomprima full.lzw out.txt", full, "", to_file,
     5, overflow_message + "decomprima: full.lzw: dictionary overflow "
                           "(3839 bytes restored before the fault, removed)\n", "", full},
    {"keep_partial_keeps_the_library_bytes", "decomprima --keep-partial bad.lzw out.txt", bad, "",
     to_file,
     4, invalid_message + "decomprima: bad.lzw: invalid code file "
                          "(1 byte restored before the fault, kept in 'out.txt')\n", "", bad_out},
    {"keep_partial_refuses_an_existing_file", "decomprima --keep-partial bad.lzw out.txt", bad_out,
     "", to_file,
     2, "decomprima: restored file 'out.txt' exists; use -f to overwrite\n", "", bad_out},
    {"fatal_stop_on_stdout", "decomprima bad.lzw -", bad, "", to_file,
     4, invalid_message + "decomprima: bad.lzw: invalid code file "
                          "(1 byte restored before the fault, written to standard output)\n",
     "a", bad},
    {"fatal_stop_on_a_device", "decomprima bad.lzw /dev/null", bad, "", to_file,
     4, invalid_message + "decomprima: bad.lzw: invalid code file "
                          "(1 byte restored before the fault, written to '/dev/null')\n", "", bad},
    {"file_size_limit_leaves_nothing", "decomprima run.lzw out.txt", run, "", to_file,
     2, "decomprima: cannot create or write restored file 'out.txt': File too large\n", "", run,
     4096},
    {"appends_to_dev_stdout", "decomprima code.lzw /dev/stdout", code_log, "", appending_to_log,
     0, "", "", code_log_appended},
    {"appends_to_the_file_that_is_stdout", "decomprima code.lzw log", code_log, "",
     appending_to_log,
     0, "", "", code_log_appended},
    {"appends_to_stdout", "decomprima code.lzw -", code_log, "", appending_to_log,
     0, "", "", code_log_appended},
    {"broken_pipe_is_reported_once", "decomprima run.lzw -", run, "", to_closed_pipe,
     2, "decomprima: cannot write standard output: Broken pipe\n", "", run},
    {"refuses_codes_from_a_terminal", "decomprima - out.txt", code, terminal, to_file,
     1, "decomprima: standard input is a terminal; use -f to read codes from it\n", "", code},
    {"missing_code_file_creates_nothing", "decomprima missing.lzw out.txt", none, "", to_file,
     1, "decomprima: cannot read code file 'missing.lzw': No such file or directory\n", "", none},
    {"missing_code_file_comes_before_an_existing_restored_file", "decomprima missing.lzw code.lzw",
     code, "", to_file,
     1, "decomprima: cannot read code file 'missing.lzw': No such file or directory\n", "", code},
    {"missing_code_file_to_stdout", "decomprima missing.lzw -", none, "", to_file,
     1, "decomprima: cannot read code file 'missing.lzw': No such file or directory\n", "", none},
    {"code_file_is_a_directory", "decomprima . out.txt", none, "", to_file,
     1, "decomprima: cannot read code file '.': Is a directory\n", "", none},
    {"restored_file_in_no_directory", "decomprima code.lzw no/dir/out.txt", code, "", to_file,
     2, "decomprima: cannot create or write restored file 'no/dir/out.txt': "
        "No such file or directory\n",
     "", code},
    {"restored_file_is_a_directory", "decomprima code.lzw .", code, "", to_file,
     2, "decomprima: cannot create or write restored file '.': Is a directory\n", "", code},
    {"full_disk", "decomprima code.lzw /dev/full", code, "", to_file,
     2, "decomprima: cannot create or write restored file '/dev/full': No space left on device\n",
     "", code},
    {"unknown_option", "decomprima -x code.lzw out.txt", code, "", to_file,
     64, "decomprima: unknown option '-x'; see 'decomprima --help'\n", "", code},
    {"one_file_only", "decomprima code.lzw", code, "", to_file,
     64, "Usage: decomprima [-f] [--keep-partial] [--salvage] [-T N] CODE_FILE RESTORED_FILE; "
         "see 'decomprima --help'\n", "",
     code},
    {"threads_without_a_count", "decomprima code.lzw out.txt -T", code, "", to_file,
     64, "decomprima: option '-T' needs a value; see 'decomprima --help'\n", "", code},
    {"long_threads_without_a_count", "decomprima code.lzw out.txt --threads", code, "", to_file,
     64, "decomprima: option '--threads' needs a value; see 'decomprima --help'\n", "", code},
    {"force_with_a_value", "decomprima --force=1 code.lzw out.txt", code, "", to_file,
     64, "decomprima: option '--force' takes no value; see 'decomprima --help'\n", "", code},
    {"threads", "decomprima --threads=3 code.lzw out.txt", large_code, "", to_file,
     0, "", "", large_code_out},
    {"threads_not_a_count", "decomprima -T many code.lzw out.txt", code, "", to_file,
     64, "decomprima: invalid thread count 'many'; see 'decomprima --help'\n", "", code},
    {"restores_a_checked_file", "decomprima code.lzw out.txt", checked, "", to_file,
     0, "", "", checked_out},
    {"checked_file_from_stdin", "decomprima - out.txt", checked, "code.lzw", to_file,
     0, "", "", checked_out},
    {"checked_file_to_stdout", "decomprima code.lzw -", checked, "", to_file,
     0, "", "ABABABA", checked},
    {"damaged_file_restores_nothing", "decomprima code.lzw out.txt", damaged_file, "", to_file,
     6, "decomprima: code.lzw: damaged code file (checksum mismatch)\n", "", damaged_file},
    {"damaged_file_to_stdout", "decomprima code.lzw -", damaged_file, "", to_file,
     6, "decomprima: code.lzw: damaged code file (checksum mismatch)\n", "", damaged_file},
    {"damaged_file_to_a_device", "decomprima code.lzw /dev/null", damaged_file, "", to_file,
     6, "decomprima: code.lzw: damaged code file (checksum mismatch)\n", "", damaged_file},

    {"appended_byte_is_found", "decomprima code.lzw out.txt",
     {{"code.lzw", abababa_appended}}, "", to_file,
     6, "decomprima: code.lzw: damaged code file (1 byte after the trailer, "
        "restored file removed)\n", "", {{"code.lzw", abababa_appended}}},
    {"appended_byte_and_a_flipped_code_bit", "decomprima code.lzw -",
     {{"code.lzw", abababa_appended_damaged}}, "", to_file,
     6, "decomprima: code.lzw: damaged code file (checksum mismatch)\n", "CBCBCBC",
     {{"code.lzw", abababa_appended_damaged}}},
    {"appended_byte_and_a_flipped_code_bit_from_stdin", "decomprima - out.txt",
     {{"code.lzw", abababa_appended_damaged}}, "code.lzw", to_file,
     6, "decomprima: standard input: damaged code file (checksum mismatch, restored file "
        "removed)\n", "",
     {{"code.lzw", abababa_appended_damaged}}},
    {"flipped_magic_bit_and_code_bit", "decomprima code.lzw out.txt",
     {{"code.lzw", abababa_magic_damaged}}, "", to_file,
     6, "decomprima: code.lzw: damaged code file (damaged trailer, restored file removed)\n", "",
     {{"code.lzw", abababa_magic_damaged}}},
    {"cut_trailer_keeps_bytes_on_request", "decomprima --keep-partial code.lzw out.txt",
     {{"code.lzw", abababa_cut}}, "", to_file,
     6, "decomprima: code.lzw: damaged code file (19 bytes after the end code, too few for a "
        "trailer, restored bytes kept in 'out.txt')\n", "",
     {{"code.lzw", abababa_cut}, {"out.txt", "ABABABA"}}},
    {"test_finds_what_follows_the_codes",
     "decomprima -t appended.lzw two-faults.lzw magic.lzw cut.lzw bare.lzw", after_codes, "",
     to_file,
     6, "decomprima: appended.lzw: damaged code file (1 byte after the trailer)\n"
        "decomprima: two-faults.lzw: damaged code file (checksum mismatch)\n"
        "decomprima: magic.lzw: damaged code file (damaged trailer)\n"
        "decomprima: cut.lzw: damaged code file (19 bytes after the end code, too few for a "
        "trailer)\n"
        "decomprima: bare.lzw: damaged code file (3 bytes after the end code, too few for a "
        "trailer)\n", "", after_codes},
    {"large_bare_stream_with_a_byte_appended", "decomprima code.lzw out.txt",
     {{"code.lzw", threaded_code_file + "x"}}, "", to_file,
     6, "decomprima: code.lzw: damaged code file (1 byte after the end code, too few for a "
        "trailer, restored file removed)\n", "", {{"code.lzw", threaded_code_file + "x"}}},
    {"streams_restore_one_after_another", "decomprima two.lzw out.txt", streams, "", to_file,
     0, "", "", [] {
         // Two checked streams restore one after the other into a single out.txt, which holds
         // "ABABABA" twice.
         files after = streams;
         after["out.txt"] = "ABABABAABABABA";
         return after;
     }()},
    {"streams_to_stdout", "decomprima then-bare.lzw -", streams, "", to_file,
     0, "", "ABABABAABABABA", streams},
    {"streams_from_stdin", "decomprima -f - -", streams, "two.lzw", to_file,
     0, "", "ABABABAABABABA", streams},
    {"damaged_second_stream", "decomprima then-damaged.lzw out.txt", streams, "", to_file,
     6, "decomprima: then-damaged.lzw: damaged code file (checksum mismatch)\n", "", streams},
    {"test_streams", "decomprima -tv two.lzw then-bare.lzw then-damaged.lzw", streams, "",
     to_file,
     6, "decomprima: two.lzw: OK (14 bytes in 2 streams, checksums match)\n"
        "decomprima: then-bare.lzw: OK (14 bytes in 2 streams, checksums match)\n"
        "decomprima: then-damaged.lzw: damaged code file (checksum mismatch)\n", "", streams},
    {"many_restores_streams", "decomprima -m two.lzw", streams, "", to_file,
     0, "", "", [] {
         // -m names each output after its code file without the ".lzw", so two.lzw becomes "two".
         files after = streams;
         after["two"] = "ABABABAABABABA";
         return after;
     }()},

    {"test_prints_nothing_for_good_files", "decomprima -t code.lzw bare.lzw", mixed, "", to_file,
     0, "", "", mixed},
    {"test_verbose", "decomprima -t -v code.lzw bare.lzw", mixed, "", to_file,
     0, "decomprima: code.lzw: OK (7 bytes, checksum matches)\n"
        "decomprima: bare.lzw: OK (7 bytes, no checksum)\n", "", mixed},
    {"test_reports_each_failure_and_the_worst_status",
     "decomprima --test bad.lzw code.lzw damaged.lzw missing.lzw", mixed, "", to_file,
     6, "decomprima: bad.lzw: invalid code file (1 byte restored before the fault)\n"
        "decomprima: damaged.lzw: damaged code file (checksum mismatch)\n"
        "decomprima: cannot read code file 'missing.lzw': No such file or directory\n",
     "", mixed},
    {"test_stdin", "decomprima -tv -", checked, "code.lzw", to_file,
     0, "decomprima: standard input: OK (7 bytes, checksum matches)\n", "", checked},
    {"test_a_directory", "decomprima -t .", none, "", to_file,
     1, "decomprima: cannot read code file '.': Is a directory\n", "", none},
    {"test_needs_a_file", "decomprima -t", none, "", to_file,
     64, "Usage: decomprima -t [-f] [-v] [-T N] CODE_FILE...; see 'decomprima --help'\n", "",
     none},
    {"test_refuses_codes_from_a_terminal", "decomprima -t -", code, terminal, to_file,
     1, "decomprima: standard input is a terminal; use -f to read codes from it\n", "", code},

    {"many_restores_each_beside_it", "decomprima -m code.lzw bare.lzw", mixed, "", to_file,
     0, "", "", [] {
         // Both outputs restore to the same seven bytes, one from the checked file and one from
         // the bare codes.
         files after = mixed;
         after["code"] = after["bare"] = "ABABABA";
         return after;
     }()},
    {"many_reports_and_skips_bad_files",
     "decomprima -m notes.txt bad.lzw damaged.lzw code.lzw", mixed, "", to_file,
     6, "decomprima: notes.txt: unknown suffix (not .lzw), skipped\n" + invalid_message +
        "decomprima: bad.lzw: invalid code file (1 byte restored before the fault, removed)\n"
        "decomprima: damaged.lzw: damaged code file (checksum mismatch)\n", "", [] {
         // notes.txt is skipped, bad.lzw's partial output is removed and damaged.lzw leaves
         // nothing, so only "code" is added. The status is 6, the larger of bad.lzw's 4 and
         // damaged.lzw's 6.
         files after = mixed;
         after["code"] = "ABABABA";
         return after;
     }()},
    {"many_refuses_an_existing_file", "decomprima -m code.lzw", {{"code.lzw", abababa_checked},
     {"code", notes}}, "", to_file,
     2, "decomprima: restored file 'code' exists; use -f to overwrite\n", "",
     {{"code.lzw", abababa_checked}, {"code", notes}}},
    {"many_with_force_and_jobs", "decomprima -m -f --jobs=2 code.lzw bare.lzw",
     {{"code.lzw", abababa_checked}, {"bare.lzw", abababa_codes}, {"code", notes}}, "", to_file,
     0, "", "", {{"code.lzw", abababa_checked}, {"bare.lzw", abababa_codes}, {"code", "ABABABA"},
                 {"bare", "ABABABA"}}},
    {"jobs_without_many", "decomprima -j 2 code.lzw out.txt", code, "", to_file,
     64, "decomprima: option '-j' needs -m; see 'decomprima --help'\n", "", code},
    {"jobs_with_test", "decomprima -t --jobs=2 code.lzw", code, "", to_file,
     64, "decomprima: option '-j' needs -m; see 'decomprima --help'\n", "", code},
    {"verbose_without_test", "decomprima -v code.lzw out.txt", code, "", to_file,
     64, "decomprima: option '-v' needs -t; see 'decomprima --help'\n", "", code},
    {"verbose_with_many", "decomprima -m -v code.lzw", code, "", to_file,
     64, "decomprima: option '-v' needs -t; see 'decomprima --help'\n", "", code},
    {"salvage_with_test", "decomprima --salvage -t code.lzw", code, "", to_file,
     64, "decomprima: option '--salvage' does not go with -t; see 'decomprima --help'\n", "",
     code},
    {"salvage_with_many", "decomprima -m --salvage code.lzw", code, "", to_file,
     64, "decomprima: option '--salvage' does not go with -m; see 'decomprima --help'\n", "",
     code},
    {"keep_partial_with_test", "decomprima --keep-partial -t code.lzw", code, "", to_file,
     64, "decomprima: option '--keep-partial' does not go with -t; see 'decomprima --help'\n",
     "", code},
    {"many_jobs_name_the_library_message", "decomprima -m -j 2 bad.lzw code.lzw", mixed, "",
     to_file,
     4, "decomprima: bad.lzw: " + invalid_message +
        "decomprima: bad.lzw: invalid code file (1 byte restored before the fault, removed)\n",
     "", [] {
         // With -j 2 the library's own message is prefixed with the file name. The status is 4,
         // because the one failure is bad.lzw.
         files after = mixed;
         after["code"] = "ABABABA";
         return after;
     }()},
    {"many_and_test_together", "decomprima -m -t code.lzw", checked, "", to_file,
     64, "decomprima: -m and -t do not go together; see 'decomprima --help'\n", "", checked},
    {"version", "decomprima -V", none, "", to_file,
     0, "", "decomprima " DECOMPRIMA_VERSION "\n", none},

    {"encodes_into_a_new_file", "decomprima-encode in.txt code.lzw", text, "", to_file,
     0, "", "", text_code},
    {"encodes_an_empty_input", "decomprima-encode --no-check empty code.lzw", {{"empty", ""}}, "",
     to_file,
     0, "", "", {{"empty", ""}, {"code.lzw", ""}}},
    {"encodes_a_bare_stream", "decomprima-encode --no-check in.txt code.lzw", text, "", to_file,
     0, "", "", text_bare},
    {"encoder_refuses_an_existing_code_file", "decomprima-encode notes.txt code.lzw", code_notes,
     "", to_file,
     2, "decomprima-encode: code file 'code.lzw' exists; use -f to overwrite\n", "", code_notes},
    {"encoder_swapped_arguments_leave_both_files", "decomprima-encode code.lzw notes.txt",
     code_notes, "", to_file,
     2, "decomprima-encode: code file 'notes.txt' exists; use -f to overwrite\n", "", code_notes},
    {"encoder_force_overwrites", "decomprima-encode -f in.txt code.lzw", text_notes_code, "",
     to_file,
     0, "", "", text_code},
    {"encoder_code_file_is_the_input", "decomprima-encode -f in.txt in.txt", text, "", to_file,
     2, "decomprima-encode: code file 'in.txt' is the input file itself\n", "", text},
    {"encoder_devices_are_written_without_force", "decomprima-encode in.txt /dev/null", text, "",
     to_file,
     0, "", "", text},
    {"encoder_dev_stdout_redirected_to_a_file", "decomprima-encode in.txt /dev/stdout", text, "",
     to_file,
     0, "", abababa_checked, text},
    {"encoder_stdin_to_file", "decomprima-encode - code.lzw", text, "in.txt", to_file,
     0, "", "", text_code},
    {"encoder_stdin_to_stdout", "decomprima-encode - -", text, "in.txt", to_file,
     0, "", abababa_checked, text},
    {"encoder_level_zero", "decomprima-encode -0 in.txt code.lzw", text, "", to_file,
     64, "decomprima-encode: unknown option '-0'; see 'decomprima-encode --help'\n", "", text},
    {"encoder_refuses_a_terminal", "decomprima-encode in.txt -", text, "", to_terminal,
     2, "decomprima-encode: code file '-' is a terminal; use -f to write codes to it\n", "", text},
    {"encoder_writes_a_terminal_with_force", "decomprima-encode -f in.txt -", text, "", to_terminal,
     0, "", abababa_checked, text},
    {"encoder_missing_input", "decomprima-encode missing.txt code.lzw", none, "", to_file,
     1, "decomprima-encode: cannot read input 'missing.txt': No such file or directory\n", "",
     none},
    {"encoder_unreadable_input_leaves_nothing", "decomprima-encode /proc/self/mem code.lzw", none,
     "", to_file,
     1, "decomprima-encode: cannot read input '/proc/self/mem': Input/output error\n", "", none},
    {"encoder_file_size_limit_leaves_nothing", "decomprima-encode big code.lzw", big, "", to_file,
     2, "decomprima-encode: cannot write code file 'code.lzw': File too large\n", "", big, 4096},
    {"encoder_appends_to_dev_stdout", "decomprima-encode in.txt /dev/stdout", text_log, "",
     appending_to_log,
     0, "", "", text_log_appended},
    {"encoder_appends_to_the_file_that_is_stdout", "decomprima-encode in.txt log", text_log, "",
     appending_to_log,
     0, "", "", text_log_appended},
    {"encoder_refuses_a_terminal_by_name", "decomprima-encode in.txt /dev/tty", text, "",
     to_terminal,
     2, "decomprima-encode: code file '/dev/tty' is a terminal; use -f to write codes to it\n", "",
     text},
    {"encoder_best_with_a_value", "decomprima-encode --best=1 in.txt code.lzw", text, "", to_file,
     64, "decomprima-encode: option '--best' takes no value; see 'decomprima-encode --help'\n", "",
     text},
    {"encoder_input_is_a_directory", "decomprima-encode . code.lzw", none, "", to_file,
     1, "decomprima-encode: cannot read input '.': Is a directory\n", "", none},
    {"encoder_code_file_in_no_directory", "decomprima-encode in.txt no/dir/code.lzw", text, "",
     to_file,
     2, "decomprima-encode: cannot create code file 'no/dir/code.lzw': No such file or directory\n",
     "", text},
    {"encoder_full_disk", "decomprima-encode in.txt /dev/full", text, "", to_file,
     2, "decomprima-encode: cannot write code file '/dev/full': No space left on device\n", "",
     text},
    {"encoder_unknown_long_option", "decomprima-encode --bogus in.txt code.lzw", text, "", to_file,
     64, "decomprima-encode: unknown option '--bogus'; see 'decomprima-encode --help'\n", "", text},
    {"encoder_version", "decomprima-encode --version", none, "", to_file,
     0, "", "decomprima-encode " DECOMPRIMA_VERSION "\n", none},
#ifdef DECOMPRIMA_PYTHON3
    {"python_isolated_restore_from_a_script_without_main_guard", "python3 script.py",
     {{"script.py", python_script}, {"code.lzw", abababa_codes}, {"bad.lzw", invalid_codes}}, "",
     to_file,
     0, invalid_message, "0 4\n",
     {{"script.py", python_script}, {"code.lzw", abababa_codes}, {"bad.lzw", invalid_codes},
      {"out.txt", "ABABABA"}, {"bad.txt", "a"}}},
    {"python_restored_file_is_the_code_file", "python3 restore.py code.lzw ./code.lzw", code, "",
     to_file,
     2, "restore.py: restored file './code.lzw' is the code file itself (2)\n", "", code},
    {"python_invalid_code_file_is_named", "python3 restore.py --isolated bad.lzw out.txt", bad,
     "", to_file,
     4, invalid_message + "restore.py: bad.lzw: invalid code file (4)\n", "", bad_out},
#endif
};
// clang-format on

std::string slurp(const std::string &path)
{
    // This reads the whole file as raw bytes, so embedded zero bytes survive in the returned
    // string.
    bytes b = read_file(path);
    return std::string(b.begin(), b.end());
}

// Every entry of dir is read back by name. Comparing the resulting map catches leftover temporary
// files as well as wrong contents.
files directory_files(const std::string &dir)
{
    files found;
    for (const std::string &name : directory_names(dir))
        found[name] = slurp(dir + "/" + name);
    return found;
}

// A pseudo-terminal in raw mode, so that the bytes written to it come out
// of the master unchanged.
int open_terminal(int *slave)
{
    // O_NOCTTY keeps the test process from taking the terminal as its controlling terminal. Only
    // the child claims it, after setsid.
    int master = posix_openpt(O_RDWR | O_NOCTTY);
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0)
        throw std::runtime_error("no pseudo-terminal");
    *slave = open(ptsname(master), O_RDWR | O_NOCTTY);
    termios mode;
    if (*slave < 0 || tcgetattr(*slave, &mode) != 0)
        throw std::runtime_error("cannot open the pseudo-terminal");
    // Raw mode turns off output processing, so a "\n" the tool writes is not read back from the
    // master as "\r\n".
    cfmakeraw(&mode);
    tcsetattr(*slave, TCSANOW, &mode);
    return master;
}

struct run_outcome {
    int status;
    std::string stderr_bytes, stdout_bytes;
};

// This runs one case's command in dir and collects its exit status, its stderr bytes and, except
// for the log and closed-pipe kinds, its stdout bytes.
run_outcome run_in(const std::string &dir, const cli_case &c)
{
    std::vector<std::string> words;
    std::istringstream command(c.command);
    // The command splits at any whitespace, so no argument in the table may contain a space.
    for (std::string word; command >> word;)
        words.push_back(word);
    bool python = words[0] == "python3";
#ifdef DECOMPRIMA_PYTHON3
    // The Python example, run from the directory as a user runs a script,
    // with the library of this build.
    if (python) {
        // The interpreter is the one configured for the build. restore.py is taken from the
        // examples, while script.py stays relative to dir.
        words[0] = DECOMPRIMA_PYTHON3;
        if (words[1] == "restore.py")
            words[1] = EXAMPLES_DIR "/python/restore.py";
    }
#endif
    // Any name other than "decomprima" runs the encoder's build path.
    if (!python)
        words[0] = words[0] == "decomprima" ? DECOMPRIMA_CLI_PATH : DECOMPRIMA_ENCODE_PATH;
    // These pointers point into the strings of words, which outlive execv because both live in
    // this frame.
    std::vector<char *> args;
    for (std::string &word : words)
        args.push_back(word.data());
    args.push_back(nullptr);
    bool stdin_terminal = std::string(c.stdin_file) == terminal;
    // An empty stdin_file or the terminal sentinel both start from /dev/null; the terminal case
    // replaces it with the slave in the child.
    std::string in = *c.stdin_file && !stdin_terminal ? dir + "/" + c.stdin_file : "/dev/null";
    // For appending_to_log, stdout is dir's own "log", which the case's before files must hold,
    // because the open below does not use O_CREAT.
    std::string out_path = c.stdout_to == appending_to_log ? dir + "/log" : temp_path("stdout");
    std::string err_path = temp_path("stderr");

    int slave = -1, master = -1;
    // One pseudo-terminal serves as both stdin and stdout when a case asks for both.
    if (c.stdout_to == to_terminal || stdin_terminal)
        master = open_terminal(&slave);
    int pipe_fds[2] = {-1, -1};
    if (c.stdout_to == to_closed_pipe && pipe(pipe_fds) != 0)
        throw std::runtime_error("no pipe");
    // The read end is closed before fork, so nobody ever reads the pipe and the tool's writes
    // fail. When no pipe was made this is close(-1), which only fails with EBADF.
    close(pipe_fds[0]);
    pid_t pid = fork();
    if (pid == 0) {
        // The terminal becomes the controlling one, which /dev/tty names.
        if (slave >= 0 && (setsid() < 0 || ioctl(slave, TIOCSCTTY, 0) != 0))
            _exit(127);
        int in_fd = stdin_terminal ? slave : open(in.c_str(), O_RDONLY);
        // Each stdout kind maps to one descriptor. The log is opened with O_APPEND, as a shell's
        // ">>" does, and the stdout file with O_TRUNC.
        int out_fd = c.stdout_to == to_terminal      ? slave
                     : c.stdout_to == to_closed_pipe ? pipe_fds[1]
                     : c.stdout_to == appending_to_log
                         ? open(out_path.c_str(), O_WRONLY | O_APPEND)
                         : open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        int err_fd = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        // The paths are opened before chdir, so in and the temp paths resolve as the test process
        // sees them. Exit status 127 appears in no row, so a setup failure fails the case.
        if (in_fd < 0 || out_fd < 0 || err_fd < 0 || dup2(in_fd, 0) < 0 || dup2(out_fd, 1) < 0 ||
            dup2(err_fd, 2) < 0 || chdir(dir.c_str()) != 0)
            _exit(127);
        // The child drops the master so that only the parent reads it, and the parent's read loop
        // ends in EIO once the child's copies of the slave close.
        if (master >= 0)
            close(master);
        // An ignored SIGPIPE stays ignored across execv, so the tool's write fails with EPIPE and
        // reports "Broken pipe" instead of being killed.
        if (c.stdout_to == to_closed_pipe)
            signal(SIGPIPE, SIG_IGN);
        // Soft and hard limits are set alike. The limit holds only in the child and carries over
        // into the executed tool.
        rlimit limit{static_cast<rlim_t>(c.file_size_limit),
                     static_cast<rlim_t>(c.file_size_limit)};
        if (c.file_size_limit > 0 && setrlimit(RLIMIT_FSIZE, &limit) != 0)
            _exit(127);
        // The script loads this build's library through DECOMPRIMA_LIBRARY and imports restore
        // from the examples. No bytecode files are written into the directory, which would
        // otherwise appear in its file map.
        if (python && (setenv("DECOMPRIMA_LIBRARY", DECOMPRIMA_LIBRARY_PATH, 1) != 0 ||
                       setenv("PYTHONPATH", EXAMPLES_DIR "/python", 1) != 0 ||
                       setenv("PYTHONDONTWRITEBYTECODE", "1", 1) != 0))
            _exit(127);
        // The alarm survives execv. SIGALRM's default action ends the tool, which then reports
        // status 128 + SIGALRM.
        alarm(60);  // a tool that waits for input it will never get ends the case
        execv(args[0], args.data());
        _exit(127);
    }
    run_outcome r{};
    // The parent drops its write end, so only the child holds the pipe; close(-1) when unused.
    close(pipe_fds[1]);
    // The master is drained before waitpid, so a tool blocked on a full terminal buffer cannot
    // deadlock with a parent that waits first.
    if (master >= 0) {
        // The parent's slave copy must be closed first, or the master would never report EIO and
        // the loop would not end.
        close(slave);
        char buffer[4096];
        ssize_t n;  // reading ends in EIO once the child has closed the terminal
        // The loop goes on while bytes arrive or a read is interrupted by a signal. It stops at
        // EOF or at any other error, EIO included.
        while ((n = read(master, buffer, sizeof buffer)) > 0 || (n < 0 && errno == EINTR))
            if (n > 0)
                r.stdout_bytes.append(buffer, static_cast<size_t>(n));
        close(master);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    // Same encoding as a shell's $?: a signal number n becomes 128 + n.
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    r.stderr_bytes = slurp(err_path);
    // Only to_file stdout is read back from its file. The terminal's bytes come from the master,
    // the log is checked among the directory's files, and the closed pipe leaves stdout_bytes
    // empty.
    if (c.stdout_to == to_file)
        r.stdout_bytes = slurp(out_path);
    return r;
}

// This is a parameterized fixture with no state of its own; every row of cases becomes one test.
class cli : public ::testing::TestWithParam<cli_case> {};

TEST_P(cli, case)
{
    const cli_case &c = GetParam();
    // temp_path gives each case its own directory, so files left by one case cannot reach another.
    std::string dir = temp_path("files");
    mkdir(dir.c_str(), 0700);
    for (const auto &[name, content] : c.before)
        write_file(dir + "/" + name, to_bytes(content));

    run_outcome r = run_in(dir, c);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.stderr_bytes, c.stderr_bytes);
    EXPECT_EQ(r.stdout_bytes, c.stdout_bytes);
    // Comparing whole maps checks the names as well as the bytes, so an extra, missing or misnamed
    // file fails the case.
    EXPECT_EQ(directory_files(dir), c.after);
}

// Test names come from the case names, so each name must be unique and made only of letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(table, cli, ::testing::ValuesIn(cases),
                         [](const auto &info) { return std::string(info.param.name); });

// A tool run in dir with standard input from a pipe, whose other end
// write_fd this process holds, and stderr to err_path.
pid_t start_on_pipe(const std::string &dir, std::vector<std::string> words,
                    const std::string &err_path, int *write_fd)
{
    // The argument pointers point into words, the by-value parameter, which stays alive until
    // execv in the child.
    std::vector<char *> args;
    for (std::string &word : words)
        args.push_back(word.data());
    args.push_back(nullptr);
    int fds[2];
    if (pipe(fds) != 0)
        throw std::runtime_error("no pipe");
    pid_t pid = fork();
    if (pid == 0) {
        int err_fd = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        // Only stdin and stderr are redirected; stdout stays the test process's own. Each output
        // is named by an argument, so nothing is expected on stdout.
        if (err_fd < 0 || dup2(fds[0], 0) < 0 || dup2(err_fd, 2) < 0 || chdir(dir.c_str()) != 0)
            _exit(127);
        // The child drops the write end so that, once the parent closes its own, the tool reads
        // EOF.
        close(fds[1]);
        alarm(60);
        execv(args[0], args.data());
        _exit(127);
    }
    // The parent keeps only the write end. The tool then waits on stdin until the test writes,
    // which leaves a window while the output file exists but is still unwritten.
    close(fds[0]);
    *write_fd = fds[1];
    return pid;
}

// Whether process pid holds open a file of dir that has no name.
bool writes_unnamed(pid_t pid, const std::string &dir)
{
    // Each entry under /proc/<pid>/fd is a link to what that descriptor holds. On Linux a file
    // that has no name reads as a path ending in " (deleted)".
    std::string fds = "/proc/" + std::to_string(pid) + "/fd";
    for (const std::string &fd : directory_names(fds)) {
        char target[4096];
        // One byte is kept free in target. A descriptor that closes between the listing and
        // readlink gives n <= 0 and is skipped.
        ssize_t n = readlink((fds + "/" + fd).c_str(), target, sizeof target - 1);
        if (n <= 0)
            continue;
        std::string link(target, static_cast<size_t>(n));
        // The link must begin with dir and a slash, so an unnamed file elsewhere, or in a
        // directory whose name merely starts with dir, does not count.
        if (link.rfind(dir + "/", 0) == 0 && link.find(" (deleted)") != std::string::npos)
            return true;
    }
    return false;
}

// Waits until the tool pid has made the file it writes in dir, a
// temporary one or one without a name, and returns the directory's files
// then.
files when_writing(const std::string &dir, pid_t pid)
{
    // 6000 tries of 10 ms wait up to 60 s, the same span as the alarm set in the child.
    for (int tries = 0; tries < 6000; tries++) {
        files now = directory_files(dir);
        // The loop returns as soon as any named file appears, so a named temporary file is seen
        // before the tool finishes.
        if (!now.empty() || writes_unnamed(pid, dir))
            return now;
        usleep(10000);
    }
    throw std::runtime_error("the tool made no file");
}

int wait_status(pid_t pid)
{
    int status = 0;
    waitpid(pid, &status, 0);
    // This uses the same status encoding as run_in, so an expected 128 + SIGTERM means the tool
    // ended by the signal itself.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

struct tool_output {
    const char *program, *output, *refusal;
    std::string input, output_bytes;
};

// For each tool, what it reads on stdin, the output name it gets, the refusal it prints when that
// name is taken, and the bytes that name holds after a good run.
const tool_output both_tools[] = {
    {DECOMPRIMA_CLI_PATH, "out.txt",
     "decomprima: restored file 'out.txt' exists; use -f to overwrite\n", abababa_codes, "ABABABA"},
    {DECOMPRIMA_ENCODE_PATH, "code.lzw",
     "decomprima-encode: code file 'code.lzw' exists; use -f to overwrite\n", "ABABABA",
     abababa_checked},
};

// Filesystems: as they are, and, where the test can, one whose
// renameat2() takes no flags (the tools fall back to link()).
std::vector<const char *> filesystems()
{
    // An empty entry means no preload. The empty string is still set as LD_PRELOAD, which loads
    // nothing.
    std::vector<const char *> preloads{""};
#ifdef NO_RENAME_FLAGS_PATH
    preloads.push_back(NO_RENAME_FLAGS_PATH);
#endif
    return preloads;
}

// A file that appears under the output's name while the tool writes is
// never replaced: the run ends as for an existing file, leaving that file
// as it was and nothing else.
TEST(cli_output, file_appearing_meanwhile_is_not_replaced)
{
    for (const char *preload : filesystems())
        for (const tool_output &t : both_tools) {
            SCOPED_TRACE(std::string(t.program) + " " + preload);
            // The variable is set in the test process, so the forked child and the tool it
            // executes inherit it. It is unset at the end of each pass.
            setenv("LD_PRELOAD", preload, 1);
            // The directory name differs per output name and preload, so the four passes do not
            // share a directory.
            std::string dir =
                            temp_path(std::string("race-") + t.output + (*preload ? "-link" : "")),
                        err = dir + "-stderr";
            mkdir(dir.c_str(), 0700);
            int input;
            pid_t pid = start_on_pipe(dir, {t.program, "-", t.output}, err, &input);
            // A file without a name, or where the file system makes none,
            // a temporary one.
            EXPECT_EQ(when_writing(dir, pid).size(), *preload ? 1u : 0u);
            // "mine" is made after the tool has begun writing and before it gets any input, so it
            // takes the name just before the tool would.
            write_file(dir + "/" + t.output, to_bytes("mine"));
            // The whole input is written at once and the pipe closed, so the tool reads its data
            // and then EOF.
            EXPECT_EQ(write(input, t.input.data(), t.input.size()),
                      static_cast<ssize_t>(t.input.size()));
            close(input);
            EXPECT_EQ(wait_status(pid), 2);
            EXPECT_EQ(slurp(err), t.refusal);
            EXPECT_EQ(directory_files(dir), (files{{t.output, "mine"}}));

            // Without the file, the output takes its name.
            std::remove((dir + "/" + t.output).c_str());
            // The same run without a conflicting file shows that the refusal came from "mine" and
            // not from the temporary file.
            pid = start_on_pipe(dir, {t.program, "-", t.output}, err, &input);
            EXPECT_EQ(write(input, t.input.data(), t.input.size()),
                      static_cast<ssize_t>(t.input.size()));
            close(input);
            EXPECT_EQ(wait_status(pid), 0);
            EXPECT_EQ(slurp(err), "");
            EXPECT_EQ(directory_files(dir), (files{{t.output, t.output_bytes}}));
            unsetenv("LD_PRELOAD");
        }
}

// A signal that ends the tool removes what it was writing.
TEST(cli_output, signal_removes_the_temporary_file)
{
    // The tool still waits on stdin when it is killed, so its output is a file in progress.
    for (const tool_output &t : both_tools) {
        SCOPED_TRACE(t.program);
        std::string dir = temp_path(std::string("signal-") + t.output), err = dir + "-stderr";
        mkdir(dir.c_str(), 0700);
        int input;
        pid_t pid = start_on_pipe(dir, {t.program, "-", t.output}, err, &input);
        // when_writing makes sure the file being written exists before the signal is sent.
        when_writing(dir, pid);
        kill(pid, SIGTERM);
        // Status 128 + SIGTERM means the tool was ended by the signal and did not exit on its own
        // after cleaning up.
        EXPECT_EQ(wait_status(pid), 128 + SIGTERM);
        // The pipe is closed only after the tool is gone, so it never reads EOF and finishes.
        close(input);
        EXPECT_EQ(directory_files(dir), files{});
    }
}

// Nor does a tool killed outright leave anything, where the file system
// makes files without a name; where it makes none, a signal that can be
// caught still removes the temporary file.
TEST(cli_output, kill_leaves_nothing)
{
    for (const char *preload : filesystems())
        for (const tool_output &t : both_tools) {
            SCOPED_TRACE(std::string(t.program) + " " + preload);
            setenv("LD_PRELOAD", preload, 1);
            // SIGKILL cannot be caught, so it is used only where the file has no name and vanishes
            // with the process. The named temporary file needs the catchable SIGTERM.
            const int signal_number = *preload ? SIGTERM : SIGKILL;
            std::string dir =
                            temp_path(std::string("kill-") + t.output + (*preload ? "-named" : "")),
                        err = dir + "-stderr";
            mkdir(dir.c_str(), 0700);
            int input;
            pid_t pid = start_on_pipe(dir, {t.program, "-", t.output}, err, &input);
            when_writing(dir, pid);
            kill(pid, signal_number);
            EXPECT_EQ(wait_status(pid), 128 + signal_number);
            close(input);
            EXPECT_EQ(directory_files(dir), files{});
            unsetenv("LD_PRELOAD");
        }
}

// The help goes to stdout; its first line is the tool's own usage (what
// it names is tests/option_docs.py's to compare).
TEST(cli_help, short_and_long)
{
    // Each tool with the start of its usage line. Only the beginning is checked here.
    const std::pair<const char *, const char *> tools[] = {
        {DECOMPRIMA_CLI_PATH, "Usage: decomprima [-f] "},
        {DECOMPRIMA_ENCODE_PATH, "Usage: decomprima-encode [-f] "}};
    for (const auto &[program, usage] : tools)
        for (const char *option : {"-h", "--help"}) {
            run_result r = run_program({program, option});
            EXPECT_EQ(r.status, 0);
            EXPECT_EQ(r.stderr_bytes, "");
            // rfind from position 0 returns 0 only when the usage text is a prefix of stdout.
            EXPECT_EQ(r.stdout_bytes.rfind(usage, 0), 0u) << program << option;
        }
}

// The longer example, both ways: the encoder's code file restores to the
// same bytes, and the shipped code file to the shipped text.
TEST(cli_example, round_trip_through_the_tools)
{
    std::string code = temp_path("sample.lzw"), out = temp_path("sample.txt");
    // The encoder's default output includes the trailer, which the decoder then checks.
    EXPECT_EQ(run_program({DECOMPRIMA_ENCODE_PATH, EXAMPLES_DIR "/sample.txt", code}).status, 0);
    EXPECT_EQ(run_program({DECOMPRIMA_CLI_PATH, code, out}).status, 0);
    EXPECT_TRUE(read_file(out) == read_file(EXAMPLES_DIR "/sample.txt"));
    // The second restore has no -f, so out must be gone first or the run would stop with status 2.
    std::remove(out.c_str());
    EXPECT_EQ(run_program({DECOMPRIMA_CLI_PATH, EXAMPLES_DIR "/sample.lzw", out}).status, 0);
    EXPECT_TRUE(read_file(out) == read_file(EXAMPLES_DIR "/sample.txt"));
}

// Every level and its long names write a code file that restores the
// input; the default writes a smaller one than -1 on text, -9 no larger.
TEST(encoder_cli, levels)
{
    // Fifty copies of the sample give the levels enough text to differ in size.
    bytes sample = read_file(EXAMPLES_DIR "/sample.txt"), text;
    for (int k = 0; k < 50; k++)
        text.insert(text.end(), sample.begin(), sample.end());
    std::string input = temp_path("text"), code = temp_path("code.lzw"), out = temp_path("out");
    write_file(input, text);
    std::vector<size_t> sizes;
    // The indices into sizes follow this list: 0 is -1, 1 is --fast, 2 is -6, 3 is -7, 4 is -9 and
    // 5 is --best. The -7 size is not compared.
    for (const char *level : {"-1", "--fast", "-6", "-7", "-9", "--best"}) {
        SCOPED_TRACE(level);
        // -f lets every level overwrite the previous level's code file, and the same holds for out
        // in the restore below.
        EXPECT_EQ(run_program({DECOMPRIMA_ENCODE_PATH, "-f", level, input, code}).status, 0);
        sizes.push_back(read_file(code).size());
        EXPECT_EQ(run_program({DECOMPRIMA_CLI_PATH, "-f", code, out}).status, 0);
        EXPECT_TRUE(read_file(out) == text);
    }
    EXPECT_EQ(sizes[0], sizes[1]);  // --fast is -1
    EXPECT_EQ(sizes[4], sizes[5]);  // --best is -9
    EXPECT_LT(sizes[2], sizes[0]);
    EXPECT_LE(sizes[4], sizes[2]);
}

}  // namespace

namespace {

// decomprima -m gives each restored file its code file's permission bits,
// as gunzip does; the two-operand form makes them as any new file.
TEST(many_files, permission_bits)
{
    std::string dir = temp_path("modes");
    mkdir(dir.c_str(), 0700);
    const mode_t modes[] = {0600, 0640, 0755, 0444};
    std::vector<std::string> args{DECOMPRIMA_CLI_PATH, "-m"};
    for (mode_t mode : modes) {
        // to_string prints the mode in decimal, so 0600 is named "384.lzw", 0640 "416.lzw", 0755
        // "493.lzw" and 0444 "292.lzw".
        std::string code = dir + "/" + std::to_string(mode) + ".lzw";
        write_file(code, to_bytes(abababa_checked));
        // The mode is set after writing, so even the 0444 file first gets its bytes.
        chmod(code.c_str(), mode);
        args.push_back(code);
    }
    // All four code files are restored in one -m run, each into its name without ".lzw", such as
    // "384".
    EXPECT_EQ(run_program(args).status, 0);
    for (mode_t mode : modes) {
        struct stat st;
        ASSERT_EQ(stat((dir + "/" + std::to_string(mode)).c_str(), &st), 0);
        // The mask keeps the permission bits together with setuid, setgid and sticky, so the check
        // also shows that no such bit was set.
        EXPECT_EQ(st.st_mode & 07777, mode);
    }
}

}  // namespace
