#include "rpc/password.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <charconv>
#include <vector>

#include "common/hex.hpp"

namespace velmora::rpc {

namespace {

constexpr size_t kSaltBytes = 16;
constexpr size_t kKeyBytes = 32;
// A stored text asking for more work than this is refused rather than run:
// the hash comes from the state file, which a remote does not write, but a
// hand-edited file should not stall every request.
constexpr uint32_t kMaxIterations = 10'000'000;

std::optional<std::vector<uint8_t>> from_hex(std::string_view text) {
    if (text.size() % 2 != 0) return std::nullopt;
    std::vector<uint8_t> out(text.size() / 2);
    for (size_t i = 0; i < out.size(); ++i) {
        int hi = hex_value(text[2 * i]);
        int lo = hex_value(text[2 * i + 1]);
        if (hi < 0 || lo < 0) return std::nullopt;
        out[i] = uint8_t(hi * 16 + lo);
    }
    return out;
}

bool derive(std::string_view password, const std::vector<uint8_t>& salt, uint32_t iterations,
            std::vector<uint8_t>& key) {
    return PKCS5_PBKDF2_HMAC(password.data(), int(password.size()), salt.data(), int(salt.size()),
                             int(iterations), EVP_sha256(), int(key.size()), key.data()) == 1;
}

}  // namespace

std::optional<std::string> random_hex(size_t count) {
    std::vector<uint8_t> bytes(count);
    if (RAND_bytes(bytes.data(), int(bytes.size())) != 1) return std::nullopt;
    return to_hex(bytes);
}

std::optional<std::string> hash_password(std::string_view password, uint32_t iterations) {
    std::vector<uint8_t> salt(kSaltBytes);
    if (iterations == 0 || RAND_bytes(salt.data(), int(salt.size())) != 1) return std::nullopt;
    std::vector<uint8_t> key(kKeyBytes);
    if (!derive(password, salt, iterations, key)) return std::nullopt;
    return "pbkdf2-sha256$" + std::to_string(iterations) + "$" + to_hex(salt) + "$" + to_hex(key);
}

bool verify_password(std::string_view password, std::string_view stored) {
    constexpr std::string_view kScheme = "pbkdf2-sha256$";
    if (!stored.starts_with(kScheme)) return false;
    stored.remove_prefix(kScheme.size());
    size_t first = stored.find('$');
    if (first == std::string_view::npos) return false;
    size_t second = stored.find('$', first + 1);
    if (second == std::string_view::npos) return false;
    uint32_t iterations = 0;
    std::string_view count = stored.substr(0, first);
    auto parsed = std::from_chars(count.data(), count.data() + count.size(), iterations);
    if (parsed.ec != std::errc() || parsed.ptr != count.data() + count.size() || iterations == 0 ||
        iterations > kMaxIterations)
        return false;
    auto salt = from_hex(stored.substr(first + 1, second - first - 1));
    auto expected = from_hex(stored.substr(second + 1));
    if (!salt || !expected || salt->empty() || expected->empty() || expected->size() > 64)
        return false;
    std::vector<uint8_t> key(expected->size());
    if (!derive(password, *salt, iterations, key)) return false;
    return CRYPTO_memcmp(key.data(), expected->data(), key.size()) == 0;
}

}  // namespace velmora::rpc
