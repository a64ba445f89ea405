#include "rpc/server.hpp"

#include <arpa/inet.h>
#include <microhttpd.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "rpc/web_page.hpp"

namespace velmora::rpc {

struct RpcServer::Impl {
    std::shared_ptr<HttpGate> gate;
    std::shared_ptr<RpcInbox> inbox;
    MHD_Daemon* daemon = nullptr;

    // The request deadline's watchdog: when each open connection's current
    // request began; a request older than kRequestDeadline has its socket
    // shut down, which ends the connection thread's read.
    std::mutex mutex;
    std::condition_variable stop_signal;
    bool stopping = false;
    std::unordered_map<MHD_socket, std::chrono::steady_clock::time_point> started;
    std::thread watchdog;

    void watch() {
        std::unique_lock lock(mutex);
        while (!stopping) {
            stop_signal.wait_for(lock, std::chrono::seconds(1));
            const auto now = std::chrono::steady_clock::now();
            for (auto& [socket, since] : started) {
                if (now - since > kRequestDeadline) {
                    ::shutdown(socket, SHUT_RDWR);
                    since = now;  // once per deadline
                }
            }
        }
    }
};

namespace {

using Clock = std::chrono::steady_clock;

struct RequestState {
    HttpRequest request;
    bool headers_read = false;
};

std::string peer_text(MHD_Connection* connection) {
    const MHD_ConnectionInfo* info =
        MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CLIENT_ADDRESS);
    if (info == nullptr || info->client_addr == nullptr) return "?";
    char text[INET6_ADDRSTRLEN] = {};
    const sockaddr* address = info->client_addr;
    if (address->sa_family == AF_INET) {
        inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(address)->sin_addr, text,
                  sizeof text);
    } else if (address->sa_family == AF_INET6) {
        inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr, text,
                  sizeof text);
    }
    return text;
}

MHD_Result collect_header(void* cls, MHD_ValueKind, const char* key, const char* value) {
    auto* request = static_cast<HttpRequest*>(cls);
    std::string name = key != nullptr ? key : "";
    for (char& c : name) {
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    }
    std::string text = value != nullptr ? value : "";
    request->header_bytes += name.size() + text.size() + 4;
    request->headers.emplace_back(std::move(name), std::move(text));
    return MHD_YES;
}

MHD_Result send(MHD_Connection* connection, const HttpResponse& answer, bool head) {
    MHD_Response* response = MHD_create_response_from_buffer(head ? 0 : answer.body.size(),
                                                             const_cast<char*>(answer.body.data()),
                                                             MHD_RESPMEM_MUST_COPY);
    if (response == nullptr) return MHD_NO;
    MHD_add_response_header(response, "Content-Type", answer.content_type.c_str());
    MHD_add_response_header(response, "Cache-Control", "no-store");
    MHD_add_response_header(response, "X-Content-Type-Options", "nosniff");
    MHD_add_response_header(response, "X-Frame-Options", "DENY");
    for (const auto& [name, value] : answer.headers)
        MHD_add_response_header(response, name.c_str(), value.c_str());
    MHD_Result queued = MHD_queue_response(connection, unsigned(answer.status), response);
    MHD_destroy_response(response);
    return queued;
}

MHD_Result on_request(void* cls, MHD_Connection* connection, const char* url, const char* method,
                      const char*, const char* upload_data, size_t* upload_data_size,
                      void** request_cls) {
    auto* impl = static_cast<RpcServer::Impl*>(cls);
    auto* state = static_cast<RequestState*>(*request_cls);
    if (state == nullptr) {
        state = new RequestState();
        *request_cls = state;
        state->request.method = method != nullptr ? method : "";
        state->request.path = url != nullptr ? url : "";
        state->request.peer = peer_text(connection);
        MHD_get_connection_values(connection, MHD_HEADER_KIND, collect_header, &state->request);
        return MHD_YES;
    }
    if (*upload_data_size > 0) {
        HttpRequest& request = state->request;
        if (!request.body_too_large && request.body.size() + *upload_data_size <= kMaxBodyBytes) {
            request.body.append(upload_data, *upload_data_size);
        } else {
            request.body_too_large = true;
            request.body.clear();
            request.body.shrink_to_fit();
        }
        *upload_data_size = 0;
        return MHD_YES;
    }
    const bool head = state->request.method == "HEAD";
    GateVerdict verdict = impl->gate->check(state->request, Clock::now());
    switch (verdict.route) {
        case Route::Respond:
            if (verdict.response.delay.count() > 0)
                std::this_thread::sleep_for(verdict.response.delay);
            return send(connection, verdict.response, head);
        case Route::Page: {
            HttpResponse page;
            page.content_type = "text/html; charset=utf-8";
            page.body = std::string(web_page_html());
            page.headers.emplace_back(
                "Content-Security-Policy",
                "default-src 'none'; script-src 'unsafe-inline'; style-src 'unsafe-inline'; "
                "connect-src 'self'; img-src 'self' data:; form-action 'none'; "
                "frame-ancestors 'none'");
            return send(connection, page, head);
        }
        case Route::Rpc:
            break;
    }
    auto answer =
        impl->inbox->ask(std::move(state->request.body),
                         std::chrono::duration_cast<std::chrono::milliseconds>(kAnswerDeadline));
    if (!answer) {
        HttpResponse busy;
        busy.status = 503;
        busy.body = "The client is busy; try again\n";
        return send(connection, busy, head);
    }
    return send(connection, impl->gate->rpc_response(std::move(*answer)), head);
}

void on_completed(void* cls, MHD_Connection* connection, void** request_cls,
                  MHD_RequestTerminationCode) {
    delete static_cast<RequestState*>(*request_cls);
    *request_cls = nullptr;
    auto* impl = static_cast<RpcServer::Impl*>(cls);
    const MHD_ConnectionInfo* info =
        MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD);
    if (info == nullptr) return;
    std::lock_guard lock(impl->mutex);
    // The next request on this connection starts its own deadline.
    if (auto it = impl->started.find(info->connect_fd); it != impl->started.end())
        it->second = Clock::now();
}

void on_connection(void* cls, MHD_Connection* connection, void**,
                   MHD_ConnectionNotificationCode code) {
    auto* impl = static_cast<RpcServer::Impl*>(cls);
    const MHD_ConnectionInfo* info =
        MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD);
    if (info == nullptr) return;
    std::lock_guard lock(impl->mutex);
    if (code == MHD_CONNECTION_NOTIFY_STARTED) {
        impl->started[info->connect_fd] = Clock::now();
    } else {
        impl->started.erase(info->connect_fd);
    }
}

}  // namespace

bool is_loopback_address(const std::string& address) {
    if (address == "localhost") return true;
    in_addr v4{};
    if (inet_pton(AF_INET, address.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
    in6_addr v6{};
    if (inet_pton(AF_INET6, address.c_str(), &v6) == 1) return IN6_IS_ADDR_LOOPBACK(&v6);
    return false;
}

Result<std::unique_ptr<RpcServer>> RpcServer::start(const ServerOptions& options,
                                                    std::shared_ptr<HttpGate> gate,
                                                    std::shared_ptr<RpcInbox> inbox) {
    sockaddr_storage storage{};
    socklen_t length = 0;
    unsigned flags = MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_THREAD_PER_CONNECTION | MHD_USE_POLL;
    const std::string address =
        options.bind_address == "localhost" ? "127.0.0.1" : options.bind_address;
    auto* v4 = reinterpret_cast<sockaddr_in*>(&storage);
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&storage);
    if (inet_pton(AF_INET, address.c_str(), &v4->sin_addr) == 1) {
        v4->sin_family = AF_INET;
        v4->sin_port = htons(options.port);
        length = sizeof *v4;
    } else if (inet_pton(AF_INET6, address.c_str(), &v6->sin6_addr) == 1) {
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(options.port);
        length = sizeof *v6;
        flags |= MHD_USE_IPv6;
    } else {
        return fail("not an IP address: " + options.bind_address);
    }
    std::unique_ptr<RpcServer> server(new RpcServer());
    server->impl_ = std::make_unique<Impl>();
    Impl* impl = server->impl_.get();
    impl->gate = std::move(gate);
    impl->inbox = std::move(inbox);
    impl->daemon =
        MHD_start_daemon(flags, options.port, nullptr, nullptr, on_request, impl,  //
                         MHD_OPTION_SOCK_ADDR, reinterpret_cast<sockaddr*>(&storage),
                         MHD_OPTION_CONNECTION_LIMIT, kMaxConnections,  //
                         MHD_OPTION_PER_IP_CONNECTION_LIMIT, kMaxConnectionsPerAddress,
                         MHD_OPTION_CONNECTION_TIMEOUT, unsigned(kIdleTimeout.count()),
                         // Headers beyond this are answered 431 by the library itself.
                         MHD_OPTION_CONNECTION_MEMORY_LIMIT, size_t(kMaxHeaderBytes + (16 << 10)),
                         MHD_OPTION_NOTIFY_COMPLETED, on_completed, impl,    //
                         MHD_OPTION_NOTIFY_CONNECTION, on_connection, impl,  //
                         MHD_OPTION_LISTENING_ADDRESS_REUSE, 1U,             //
                         MHD_OPTION_END);
    (void)length;
    if (impl->daemon == nullptr) {
        return fail("cannot listen on " + options.bind_address + " port " +
                    std::to_string(options.port) + ": " + std::strerror(errno));
    }
    const MHD_DaemonInfo* info = MHD_get_daemon_info(impl->daemon, MHD_DAEMON_INFO_BIND_PORT);
    server->port_ = info != nullptr ? info->port : options.port;
    impl->watchdog = std::thread([impl] { impl->watch(); });
    return server;
}

RpcServer::~RpcServer() {
    if (!impl_) return;
    impl_->inbox->close();
    {
        std::lock_guard lock(impl_->mutex);
        impl_->stopping = true;
    }
    impl_->stop_signal.notify_all();
    if (impl_->watchdog.joinable()) impl_->watchdog.join();
    if (impl_->daemon != nullptr) MHD_stop_daemon(impl_->daemon);
}

}  // namespace velmora::rpc
