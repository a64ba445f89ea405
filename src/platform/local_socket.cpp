#include "platform/local_socket.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <random>

namespace velmora {

namespace {

std::string reason(std::string_view what) {
    return std::string(what) + ": " + std::strerror(errno);
}

Result<sockaddr_un> address_of(const std::filesystem::path& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string& text = path.native();
    if (text.empty() || text.size() >= sizeof address.sun_path)
        return fail("socket path too long: " + text);
    std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
    return address;
}

UniqueFd new_socket() {
    return UniqueFd(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
}

// Milliseconds left before the deadline, at least 0.
int left_ms(SocketDeadline deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    return left.count() <= 0 ? 0 : int(std::min<long long>(left.count(), 60'000));
}

bool wait_ready(int fd, short events, SocketDeadline deadline) {
    while (true) {
        pollfd entry{fd, events, 0};
        const int ready = ::poll(&entry, 1, left_ms(deadline));
        if (ready > 0) return true;
        if (ready == 0 || errno != EINTR) return false;
    }
}

}  // namespace

Result<UniqueFd> listen_local_socket(const std::filesystem::path& path) {
    std::random_device random;
    std::filesystem::path temporary = path;
    temporary += ".new-" + std::to_string(random() % 1'000'000);
    auto address = address_of(temporary);
    if (!address) return fail(address.error());
    UniqueFd fd = new_socket();
    if (!fd.valid()) return fail(reason("socket"));
    if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&*address), sizeof *address) != 0)
        return fail(reason("bind " + temporary.string()));
    // Only then is the socket reachable by its final name.
    if (::chmod(temporary.c_str(), 0600) != 0 || ::listen(fd.get(), 16) != 0 ||
        ::rename(temporary.c_str(), path.c_str()) != 0) {
        std::string error = reason("listen " + path.string());
        ::unlink(temporary.c_str());
        return fail(error);
    }
    return fd;
}

Result<UniqueFd> connect_local_socket(const std::filesystem::path& path) {
    auto address = address_of(path);
    if (!address) return fail(address.error());
    UniqueFd fd = new_socket();
    if (!fd.valid()) return fail(reason("socket"));
    // A local connect completes or fails at once (EAGAIN: the backlog is
    // full, as good as no answer).
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&*address), sizeof *address) != 0)
        return fail(reason("connect " + path.string()));
    return fd;
}

UniqueFd accept_local_socket(int listener) {
    return UniqueFd(::accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
}

long peer_user_id(int fd) {
    ucred credentials{};
    socklen_t size = sizeof credentials;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0) return -1;
    return long(credentials.uid);
}

Result<std::string> read_all_until(int fd, size_t most, SocketDeadline deadline) {
    std::string data;
    char buffer[4096];
    while (true) {
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got == 0) return data;
        if (got > 0) {
            data.append(buffer, size_t(got));
            if (data.size() > most) return fail("message too long");
            continue;
        }
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) return fail(reason("read"));
        if (!wait_ready(fd, POLLIN, deadline)) return fail("no answer in time");
    }
}

Result<void> write_all_until(int fd, std::string_view data, SocketDeadline deadline, bool finish) {
    while (!data.empty()) {
        const ssize_t sent = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
        if (sent > 0) {
            data.remove_prefix(size_t(sent));
            continue;
        }
        if (sent < 0 && errno == EINTR) continue;
        if (sent < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return fail(reason("write"));
        if (!wait_ready(fd, POLLOUT, deadline)) return fail("no answer in time");
    }
    if (finish && ::shutdown(fd, SHUT_WR) != 0) return fail(reason("shutdown"));
    return {};
}

}  // namespace velmora
