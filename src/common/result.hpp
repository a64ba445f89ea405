// Result<T, E>: how errors cross module boundaries. An operation that can
// fail returns either its value or an error value. A module's boundary error
// is a small struct with a kind (`enum class ...Error : uint8_t`) and the
// details the interface needs (offset, path, the system's reason); callers
// branch on the kind, and the words shown to the user are made where they are
// shown (src/app/error_texts.hpp). E defaults to a message text for the
// modules whose errors never leave them or are shown as they are.
// [[nodiscard]]: a Result dropped unread is a failure nobody sees; where
// dropping it is right, `(void)` with the reason says so.
#pragma once

#include <concepts>
#include <expected>
#include <string>
#include <utility>

namespace velmora {

template <typename T, typename E = std::string>
class [[nodiscard]] Result : public std::expected<T, E> {
    using Base = std::expected<T, E>;

  public:
    // The check takes the inherited constructors for a default one.
    using Base::Base;  // NOLINT(modernize-use-equals-default)
    constexpr Result() = default;
    constexpr Result(const Base& other) : Base(other) {}
    constexpr Result(Base&& other) : Base(std::move(other)) {}

    // Compared as the expected values they are: without it, comparing two
    // Results would pick std::expected's value comparison with a Result as
    // the value.
    template <typename T2, typename E2>
    friend constexpr bool operator==(const Result& a, const Result<T2, E2>& b) {
        return static_cast<const Base&>(a) == static_cast<const std::expected<T2, E2>&>(b);
    }
};

// Failure with a message; `return fail("...")` converts to any Result<T>.
inline std::unexpected<std::string> fail(std::string message) {
    return std::unexpected<std::string>(std::move(message));
}

// Failure with an error value; `return fail(BencodeError{...})`.
template <typename E>
requires(!std::convertible_to<E, std::string>) std::unexpected<E> fail(E error) {
    return std::unexpected<E>(std::move(error));
}

}  // namespace velmora
