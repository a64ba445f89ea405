// Any bytes: the decoder returns a value or a failure, never crashes, keeps
// the info span inside the input, and its value survives an encode round trip.
#include <cstdlib>

#include "bencode/bencode.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    auto decoded = velmora::bencode_decode({data, size});
    if (!decoded) return 0;
    if (decoded->info_span_found &&
        (decoded->info_start > decoded->info_end || decoded->info_end > size))
        abort();
    velmora::Bytes encoded = velmora::bencode_encode(decoded->value);
    auto again = velmora::bencode_decode(encoded);
    if (!again || !(again->value == decoded->value)) abort();
    return 0;
}
