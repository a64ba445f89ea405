#include "bt_engine/net/http_client.hpp"

#include <curl/curl.h>
#include <sys/socket.h>

#include <chrono>
#include <mutex>

#include "security/url_guard.hpp"

namespace velmora {

namespace {

void ensure_curl_global() {
    // curl_global_init is not thread-safe; every agent goes through here first.
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

using Clock = std::chrono::steady_clock;

}  // namespace

struct HttpAgent::Impl {
    CURL* easy = nullptr;
    AddressGuards guards;
    const NetworkBinding* binding = nullptr;

    // State of the request in flight.
    const HttpBodySink* sink = nullptr;
    bool sink_stopped = false;
    bool blocked = false;
    bool read_timed_out = false;
    bool body_started = false;
    long read_timeout_ms = 0;
    Clock::time_point last_activity{};
    const std::function<bool()>* keep_going = nullptr;
    Clock::time_point last_asked{};
    bool stopped = false;

    static size_t on_body(char* data, size_t size, size_t count, void* user) {
        auto* self = static_cast<Impl*>(user);
        const size_t n = size * count;
        self->body_started = true;
        self->last_activity = Clock::now();
        if (n == 0) return 0;
        if (!(*self->sink)(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(data), n))) {
            self->sink_stopped = true;
            return 0;  // makes libcurl end the transfer with CURLE_WRITE_ERROR
        }
        // Time spent in the sink (verifying, writing) is not server idleness.
        self->last_activity = Clock::now();
        return n;
    }

    static size_t on_header(char*, size_t size, size_t count, void* user) {
        static_cast<Impl*>(user)->last_activity = Clock::now();
        return size * count;
    }

    // Called at least about once a second, also while nothing arrives.
    static int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
        auto* self = static_cast<Impl*>(user);
        if (self->keep_going != nullptr && *self->keep_going) {
            const auto now = Clock::now();
            if (now - self->last_asked >= std::chrono::milliseconds(200)) {
                self->last_asked = now;
                if (!(*self->keep_going)()) {
                    self->stopped = true;
                    return 1;
                }
            }
        }
        if (self->read_timeout_ms <= 0) return 0;
        const auto idle = std::chrono::duration_cast<std::chrono::milliseconds>(
            Clock::now() - self->last_activity);
        if (idle.count() >= self->read_timeout_ms) {
            self->read_timed_out = true;
            return 1;
        }
        return 0;
    }

    // Every socket libcurl connects (first hop, each redirect, each address of
    // a name) is opened here, so the guard sees the resolved address itself.
    static curl_socket_t on_open_socket(void* user, curlsocktype purpose, curl_sockaddr* address) {
        auto* self = static_cast<Impl*>(user);
        if (purpose != CURLSOCKTYPE_IPCXN) return CURL_SOCKET_BAD;
        if (self->guards.connect_guard() && is_blocked_socket_address(&address->addr)) {
            self->blocked = true;
            return CURL_SOCKET_BAD;
        }
        // The interface went away since the request began: no socket at all
        // (libcurl ties the socket itself, CURLOPT_INTERFACE).
        if (self->binding != nullptr && self->binding->missing()) return CURL_SOCKET_BAD;
        return socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
    }
};

HttpAgent::HttpAgent(AddressGuards guards, const NetworkBinding* binding)
    : impl_(std::make_unique<Impl>()) {
    impl_->guards = guards;
    impl_->binding = binding;
    ensure_curl_global();
    impl_->easy = curl_easy_init();
}

HttpAgent::~HttpAgent() {
    if (impl_->easy != nullptr) curl_easy_cleanup(impl_->easy);
}

long HttpAgent::response_status() const {
    long status = 0;
    if (impl_->easy != nullptr) curl_easy_getinfo(impl_->easy, CURLINFO_RESPONSE_CODE, &status);
    return status;
}

std::expected<HttpResponse, HttpError> HttpAgent::get(const std::string& url,
                                                      const HttpOptions& options,
                                                      const HttpBodySink& sink) {
    CURL* easy = impl_->easy;
    if (easy == nullptr)
        return std::unexpected(HttpError{HttpErrorKind::Other, 0, "curl_easy_init failed"});

    // Not even the name is looked up while the tied interface is gone.
    std::string interface;
    if (impl_->binding != nullptr && impl_->binding->bound()) {
        if (impl_->binding->missing())
            return std::unexpected(HttpError{HttpErrorKind::Connect, 0, "interface missing"});
        interface = "if!" + impl_->binding->name();
    }

    // reset keeps the connection cache, so a thread's requests reuse connections.
    curl_easy_reset(easy);
    Impl& st = *impl_;
    st.sink = &sink;
    st.sink_stopped = false;
    st.blocked = false;
    st.read_timed_out = false;
    st.body_started = false;
    st.read_timeout_ms = options.read_timeout_ms;
    st.last_activity = Clock::now();
    st.keep_going = &options.keep_going;
    st.last_asked = st.last_activity;
    st.stopped = false;

    char error_buffer[CURL_ERROR_SIZE] = {};
    curl_slist* headers = nullptr;
    for (const std::string& header : options.headers)
        headers = curl_slist_append(headers, header.c_str());

    const std::string user_agent(kHttpUserAgent);
    curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
    curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, error_buffer);
    curl_easy_setopt(easy, CURLOPT_USERAGENT, user_agent.c_str());
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(easy, CURLOPT_MAXREDIRS, 5L);
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
    // A proxy from the environment would be the only address the guard sees.
    curl_easy_setopt(easy, CURLOPT_PROXY, "");
    curl_easy_setopt(easy, CURLOPT_FAILONERROR, 1L);
    curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, options.connect_timeout_ms);
    if (options.receive_buffer_bytes > 0)
        curl_easy_setopt(easy, CURLOPT_BUFFERSIZE, options.receive_buffer_bytes);
    if (options.total_timeout_ms > 0)
        curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, options.total_timeout_ms);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &Impl::on_body);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &st);
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &Impl::on_header);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, &st);
    curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, &Impl::on_progress);
    curl_easy_setopt(easy, CURLOPT_XFERINFODATA, &st);
    curl_easy_setopt(easy, CURLOPT_OPENSOCKETFUNCTION, &Impl::on_open_socket);
    curl_easy_setopt(easy, CURLOPT_OPENSOCKETDATA, &st);
    // "if!": an interface name only, never taken for an address or host.
    if (!interface.empty()) curl_easy_setopt(easy, CURLOPT_INTERFACE, interface.c_str());

    const CURLcode code = curl_easy_perform(easy);
    long status = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
    char* local_ip = nullptr;
    curl_easy_getinfo(easy, CURLINFO_LOCAL_IP, &local_ip);
    const std::string local_ip_text = local_ip != nullptr ? local_ip : "";
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, nullptr);
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, nullptr);
    curl_slist_free_all(headers);
    st.sink = nullptr;
    st.keep_going = nullptr;

    std::string detail = error_buffer[0] != '\0' ? error_buffer : curl_easy_strerror(code);
    auto failure = [&](HttpErrorKind kind) {
        return std::unexpected(HttpError{kind, status, detail});
    };

    if (code == CURLE_WRITE_ERROR && st.sink_stopped) {
        if (status >= 400) return failure(HttpErrorKind::Status);
        return HttpResponse{status, true, local_ip_text};
    }
    if (code == CURLE_OK) {
        if (status >= 400) return failure(HttpErrorKind::Status);
        return HttpResponse{status, false, local_ip_text};
    }
    switch (code) {
        case CURLE_HTTP_RETURNED_ERROR:
            return failure(HttpErrorKind::Status);
        case CURLE_OPERATION_TIMEDOUT:
            return failure(HttpErrorKind::Timeout);
        case CURLE_ABORTED_BY_CALLBACK:
            if (st.stopped) return failure(HttpErrorKind::Stopped);
            return failure(st.read_timed_out ? HttpErrorKind::Timeout : HttpErrorKind::Other);
        default:
            break;
    }
    if (st.blocked && !st.body_started && status == 0) {
        detail = "blocked address";
        return failure(HttpErrorKind::BlockedAddress);
    }
    if (st.body_started) return failure(HttpErrorKind::Body);
    switch (code) {
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_CONNECT:
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_PEER_FAILED_VERIFICATION:
        case CURLE_SSL_CACERT_BADFILE:
        case CURLE_SSL_CERTPROBLEM:
        case CURLE_SEND_ERROR:
        case CURLE_RECV_ERROR:
        case CURLE_GOT_NOTHING:
            return failure(HttpErrorKind::Connect);
        default:
            return failure(HttpErrorKind::Other);
    }
}

}  // namespace velmora
