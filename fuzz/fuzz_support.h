// Runs the in-process decoder on bytes held in memory: the code file is
// read from them as it stands (restore_code_bytes), with no file in
// between, and the restored bytes go to a memfd kept from one input to the
// next; a fault comes back as its status, the one decomprima() ends the
// process with.
#ifndef DECOMPRIMA_FUZZ_SUPPORT_H
#define DECOMPRIMA_FUZZ_SUPPORT_H

#include <cstddef>
#include <cstdint>
#include <string_view>

struct decode_outcome {
    int status;  // decomprima()'s result (0, 1, 2), or 3, 4, 5 for its fatal stop
    std::string_view restored;
};

// The outcome is valid until the next call: the restored bytes are read
// into a buffer kept from call to call, as a restored file may take
// megabytes.
const decode_outcome &decode_in_memory(const uint8_t *data, size_t size);

#endif
