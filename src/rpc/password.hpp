// The remote-control password, stored only as a salted hash:
//   pbkdf2-sha256$<iterations>$<salt, hex>$<derived key, hex>
// PBKDF2-HMAC-SHA256 from OpenSSL's libcrypto with a 16-byte random salt.
// Pure apart from the random salt; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace velmora::rpc {

inline constexpr uint32_t kPasswordIterations = 200000;

// None when the system's random source or the hash fails.
std::optional<std::string> hash_password(std::string_view password,
                                         uint32_t iterations = kPasswordIterations);
// True when `password` matches `stored` (a text made by hash_password); a
// malformed stored text matches nothing. Compares in constant time.
bool verify_password(std::string_view password, std::string_view stored);

// `count` random bytes as lower-case hex (the session id); none on failure.
std::optional<std::string> random_hex(size_t count);

}  // namespace velmora::rpc
