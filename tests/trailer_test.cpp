// The checksum trailer that decomprima-encode writes: its bytes, as the
// docs/format.md and decomprima-encode(1) lay them out; the library restoring a
// file that carries one exactly as it restores the bare stream, from a file
// and from a pipe that stays open; and a damaged file caught by the
// command-line host at every bit position.
#include "support.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

#include <gtest/gtest.h>

// The hash itself from xxHash's header, not from the tools' code, so that
// the trailer is checked against the layout alone.
#define XXH_INLINE_ALL
#include <xxhash.h>

namespace {

const bytes abababa_codes{0x80, 0x10, 0x48, 0x50, 0x28, 0x24, 0x04};

uint64_t le(const bytes &b, size_t at, int n)
{
    uint64_t v = 0;
    for (int i = n - 1; i >= 0; i--)
        v = v << 8 | b[at + i];
    return v;
}

bytes encode_with_tool(const bytes &input, const std::vector<std::string> &options = {})
{
    std::string in = temp_path("input"), code = temp_path("input.lzw");
    write_file(in, input);
    std::vector<std::string> argv{DECOMPRIMA_ENCODE_PATH, "-f"};
    argv.insert(argv.end(), options.begin(), options.end());
    argv.push_back(in);
    argv.push_back(code);
    EXPECT_EQ(run_program(argv).status, 0);
    return read_file(code);
}

// The trailer of a code file whose bare stream is codes.
void expect_trailer(const bytes &file, const bytes &codes, const bytes &input)
{
    ASSERT_EQ(file.size(), codes.size() + 24);
    EXPECT_TRUE(std::equal(codes.begin(), codes.end(), file.begin()));
    size_t t = codes.size();
    EXPECT_EQ(bytes(file.begin() + t, file.begin() + t + 4), (bytes{0x89, 0x4C, 0x5A, 0x57}));
    EXPECT_EQ(le(file, t + 4, 8), input.size());
    EXPECT_EQ(le(file, t + 12, 8), XXH3_64bits(input.data(), input.size()));
    bytes checked(file.begin(), file.begin() + t);
    checked.insert(checked.end(), file.begin() + t + 4, file.begin() + t + 20);
    EXPECT_EQ(le(file, t + 20, 4), XXH3_64bits(checked.data(), checked.size()) & 0xFFFFFFFFu);
}

TEST(trailer, layout)
{
    bytes input = to_bytes("ABABABA");
    expect_trailer(encode_with_tool(input), abababa_codes, input);
    EXPECT_EQ(encode_with_tool(input, {"--no-check"}), abababa_codes);
    // An empty input: the codes 256 and 257, for a trailer cannot follow
    // an empty stream, whose decoders would take it for codes.
    expect_trailer(encode_with_tool({}), bytes{0x80, 0x40, 0x40}, {});
    EXPECT_EQ(encode_with_tool({}, {"--no-check"}), bytes{});
}

// The library stops at the end code: the trailer is neither needed nor
// waited for. From a pipe whose writer stays open, a decoder that read on
// past the end code would never return.
TEST(trailer, library_restores_past_it)
{
    bytes input;
    for (int i = 0; i < 3000; i++)
        input.push_back(static_cast<uint8_t>("the quick brown fox "[i % 20] + i / 700));
    bytes with = encode_with_tool(input), bare = encode_with_tool(input, {"--no-check"});
    ASSERT_EQ(with.size(), bare.size() + 24);

    std::string code = temp_path("with.lzw"), out = temp_path("with.out");
    write_file(code, with);
    EXPECT_EQ(decode_in_child(code.c_str(), out.c_str()), returned(0));
    EXPECT_TRUE(read_file(out) == input);

    for (const bytes *sent : {&bare, &with}) {
        SCOPED_TRACE(sent == &bare ? "bare stream" : "with trailer");
        int fds[2];
        ASSERT_EQ(pipe(fds), 0);
        ASSERT_EQ(write(fds[1], sent->data(), sent->size()), static_cast<ssize_t>(sent->size()));
        pid_t child = fork();
        if (child == 0) {
            alarm(20);
            std::string path = "/dev/fd/" + std::to_string(fds[0]);
            _exit(load_decomprima()(path.data(), out.data()));
        }
        int status = 0;
        waitpid(child, &status, 0);
        close(fds[0]);
        close(fds[1]);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        EXPECT_TRUE(read_file(out) == input);
    }
}

// Every single-bit change of a small code file is reported, by
// decomprima -t (all files in one call, a line each) and by decomprima -m
// (which leaves no restored file); and restoring from a pipe to a pipe.
TEST(trailer, every_bit_flip_is_caught)
{
    bytes input = to_bytes("A damaged code file is reported, never restored quietly.\n");
    bytes good = encode_with_tool(input);
    std::string dir = temp_path("flips");
    ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
    std::vector<std::string> test_args{DECOMPRIMA_CLI_PATH, "-t", "-v"};
    std::vector<std::string> many_args{DECOMPRIMA_CLI_PATH, "-m"};
    for (size_t bit = 0; bit < good.size() * 8; bit++) {
        bytes bad = good;
        bad[bit / 8] ^= static_cast<uint8_t>(1u << (bit % 8));
        std::string name = dir + "/" + std::to_string(bit) + ".lzw";
        write_file(name, bad);
        test_args.push_back(name);
        many_args.push_back(name);
    }

    run_result tested = run_program(test_args);
    EXPECT_NE(tested.status, 0);
    EXPECT_EQ(tested.stderr_bytes.find(": OK"), std::string::npos) << tested.stderr_bytes;
    size_t lines = 0;
    for (char c : tested.stderr_bytes)
        lines += c == '\n';
    EXPECT_EQ(lines, good.size() * 8);

    run_result restored = run_program(many_args);
    EXPECT_NE(restored.status, 0);
    for (size_t bit = 0; bit < good.size() * 8; bit++)
        EXPECT_FALSE(file_exists(dir + "/" + std::to_string(bit))) << "bit " << bit;

    // Through a pipe, every ninth bit (so each of the eight places in a
    // byte, in turn): the feeder's whole path, at a ninth of the runs.
    for (size_t bit = 0; bit < good.size() * 8; bit += 9) {
        std::string command = "cat " + dir + "/" + std::to_string(bit) + ".lzw | " +
                              DECOMPRIMA_CLI_PATH + " - - | cat >/dev/null; exit ${PIPESTATUS[1]}";
        run_result piped = run_program({"/bin/bash", "-c", command});
        EXPECT_NE(piped.status, 0) << "bit " << bit;
    }

    // The file itself passes every way.
    std::string name = dir + "/good.lzw";
    write_file(name, good);
    EXPECT_EQ(run_program({DECOMPRIMA_CLI_PATH, "-t", name}).status, 0);
    EXPECT_EQ(
        run_program({"/bin/bash", "-c",
                     std::string("cat ") + name + " | " + DECOMPRIMA_CLI_PATH + " - - >/dev/null"})
            .status,
        0);
    EXPECT_EQ(run_program({DECOMPRIMA_CLI_PATH, "-m", name}).status, 0);
    EXPECT_TRUE(read_file(dir + "/good") == input);
}

// A code file of 2 MiB or more is checked after its restore, its restored
// bytes hashed as they are written: damage found then removes the
// restored file, from a file and from a pipe alike.
TEST(trailer, damaged_large_file_is_removed)
{
    bytes input(3 << 20);
    uint32_t x = 12345;
    for (uint8_t &b : input)
        b = static_cast<uint8_t>((x = x * 1103515245 + 12345) >> 24);
    bytes code = encode_with_tool(input, {"-1"});
    ASSERT_GT(code.size(), size_t{2} << 20);
    std::string dir = temp_path("large");
    ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
    write_file(dir + "/good.lzw", code);
    code[code.size() / 2] ^= 0x10;
    write_file(dir + "/bad.lzw", code);

    run_result good = run_program({DECOMPRIMA_CLI_PATH, dir + "/good.lzw", dir + "/good"});
    EXPECT_EQ(good.status, 0) << good.stderr_bytes;
    EXPECT_TRUE(read_file(dir + "/good") == input);

    run_result bad = run_program({DECOMPRIMA_CLI_PATH, dir + "/bad.lzw", dir + "/bad"});
    EXPECT_EQ(bad.status, 6);
    EXPECT_NE(bad.stderr_bytes.find("decomprima: " + dir +
                                    "/bad.lzw: damaged code file (checksum mismatch, restored "
                                    "file removed)\n"),
              std::string::npos)
        << bad.stderr_bytes;
    EXPECT_FALSE(file_exists(dir + "/bad"));

    run_result kept =
        run_program({DECOMPRIMA_CLI_PATH, "--keep-partial", dir + "/bad.lzw", dir + "/kept"});
    EXPECT_EQ(kept.status, 6);
    EXPECT_NE(
        kept.stderr_bytes.find("(checksum mismatch, restored bytes kept in '" + dir + "/kept')\n"),
        std::string::npos)
        << kept.stderr_bytes;
    EXPECT_TRUE(file_exists(dir + "/kept"));

    run_result piped =
        run_program({"/bin/sh", "-c",
                     "cat " + dir + "/bad.lzw | " + DECOMPRIMA_CLI_PATH + " - " + dir + "/piped"});
    EXPECT_EQ(piped.status, 6);
    EXPECT_FALSE(file_exists(dir + "/piped"));
}

// The trailer for codes that restore input, made here from the layout;
// restored_hash_change changes the hash it records for the restored bytes
// while its last field still matches the file, as a trailer damaged
// before its check was made would.
bytes with_trailer(const bytes &codes, const bytes &input, uint64_t restored_hash_change = 0)
{
    bytes file = codes;
    file.insert(file.end(), {0x89, 0x4C, 0x5A, 0x57});
    auto put = [&file](uint64_t v, int n) {
        for (int i = 0; i < n; i++)
            file.push_back(static_cast<uint8_t>(v >> (8 * i)));
    };
    put(input.size(), 8);
    put(XXH3_64bits(input.data(), input.size()) ^ restored_hash_change, 8);
    bytes checked = file;
    checked.erase(checked.begin() + static_cast<std::ptrdiff_t>(codes.size()),
                  checked.begin() + static_cast<std::ptrdiff_t>(codes.size()) + 4);
    put(XXH3_64bits(checked.data(), checked.size()) & 0xFFFFFFFFu, 4);
    return file;
}

// A small code file that restores 2 MiB or more is checked whole first,
// and its restored bytes are hashed as they are written: a restore that
// matches passes, one that does not is removed.
TEST(trailer, large_restore_from_a_small_code_file)
{
    bytes input(3 << 20);
    for (size_t i = 0; i < input.size(); i++)
        input[i] = static_cast<uint8_t>(i % 251);
    bytes codes = encode_with_tool(input, {"--no-check"});
    ASSERT_LT(codes.size(), size_t{2} << 20);
    std::string dir = temp_path("long");
    ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
    write_file(dir + "/good.lzw", with_trailer(codes, input));
    write_file(dir + "/bad.lzw", with_trailer(codes, input, 1));

    run_result good = run_program({DECOMPRIMA_CLI_PATH, dir + "/good.lzw", dir + "/good"});
    EXPECT_EQ(good.status, 0) << good.stderr_bytes;
    EXPECT_EQ(good.stderr_bytes, "");
    EXPECT_TRUE(read_file(dir + "/good") == input);

    run_result bad = run_program({DECOMPRIMA_CLI_PATH, dir + "/bad.lzw", dir + "/bad"});
    EXPECT_EQ(bad.status, 6);
    EXPECT_EQ(bad.stderr_bytes, "decomprima: " + dir +
                                    "/bad.lzw: damaged code file (checksum mismatch, restored "
                                    "file removed)\n");
    EXPECT_FALSE(file_exists(dir + "/bad"));
}

}  // namespace
