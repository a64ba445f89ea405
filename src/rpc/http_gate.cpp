#include "rpc/http_gate.hpp"

#include <arpa/inet.h>
#include <openssl/crypto.h>

#include <algorithm>

#include "common/text.hpp"
#include "rpc/base64.hpp"
#include "rpc/password.hpp"

namespace velmora::rpc {

namespace {

// The failure table holds at most this many addresses; the oldest are
// dropped first, so a flood of addresses cannot grow it without bound.
constexpr size_t kMaxTrackedAddresses = 4096;

HttpResponse plain(int status, std::string body) {
    HttpResponse response;
    response.status = status;
    response.body = std::move(body);
    return response;
}

bool same_text(std::string_view a, std::string_view b) {
    return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace

const std::string* HttpRequest::header(std::string_view lower_name) const {
    for (const auto& [name, value] : headers) {
        if (name == lower_name) return &value;
    }
    return nullptr;
}

std::string host_of(std::string_view host_header) {
    std::string_view host = trim_unicode(host_header);
    if (host.starts_with('[')) {
        size_t close = host.find(']');
        return ascii_lower(close == std::string_view::npos ? host : host.substr(1, close - 1));
    }
    size_t colon = host.find(':');
    // More than one colon: a bare IPv6 literal, no port.
    if (colon != std::string_view::npos && host.find(':', colon + 1) == std::string_view::npos)
        host = host.substr(0, colon);
    return ascii_lower(host);
}

bool is_ip_literal(std::string_view host) {
    std::string text(host);
    in6_addr v6{};
    in_addr v4{};
    return inet_pton(AF_INET, text.c_str(), &v4) == 1 ||
           inet_pton(AF_INET6, text.c_str(), &v6) == 1;
}

HttpGate::HttpGate(GateSettings settings, std::string session_id)
    : settings_(std::move(settings)), session_id_(std::move(session_id)) {}

void HttpGate::update(const GateSettings& settings) {
    std::lock_guard lock(mutex_);
    if (settings_ == settings) return;
    settings_ = settings;
    verified_authorization_.clear();
}

bool HttpGate::host_allowed(const HttpRequest& request) const {
    const std::string* header = request.header("host");
    if (header == nullptr) return false;
    std::string host = host_of(*header);
    if (host.empty()) return false;
    if (is_ip_literal(host)) return true;
    return std::any_of(settings_.host_whitelist.begin(), settings_.host_whitelist.end(),
                       [&](const std::string& allowed) { return ascii_lower(allowed) == host; });
}

bool HttpGate::blocked(const std::string& peer, Clock::time_point now) {
    auto it = failures_.find(peer);
    return it != failures_.end() && now < it->second.blocked_until;
}

bool HttpGate::authorised(const HttpRequest& request, Clock::time_point now) {
    if (settings_.username.empty()) return true;
    const std::string* header = request.header("authorization");
    if (header != nullptr) {
        if (!verified_authorization_.empty() && same_text(*header, verified_authorization_))
            return true;
        std::string_view value = trim_unicode(*header);
        if (starts_with_ascii_ci(value, "basic ")) {
            auto decoded = base64_decode(value.substr(6));
            if (decoded) {
                std::string_view pair(reinterpret_cast<const char*>(decoded->data()),
                                      decoded->size());
                size_t colon = pair.find(':');
                if (colon != std::string_view::npos &&
                    same_text(pair.substr(0, colon), settings_.username) &&
                    verify_password(pair.substr(colon + 1), settings_.password_hash)) {
                    verified_authorization_ = *header;
                    return true;
                }
            }
        }
    }
    // No credentials at all is how a browser asks for the prompt: not a failure.
    if (header == nullptr) return false;
    if (failures_.size() >= kMaxTrackedAddresses && !failures_.contains(request.peer)) {
        auto oldest = std::min_element(failures_.begin(), failures_.end(), [](auto& a, auto& b) {
            Clock::time_point ta =
                a.second.times.empty() ? Clock::time_point{} : a.second.times.back();
            Clock::time_point tb =
                b.second.times.empty() ? Clock::time_point{} : b.second.times.back();
            return ta < tb;
        });
        failures_.erase(oldest);
    }
    Failures& entry = failures_[request.peer];
    std::erase_if(entry.times, [&](Clock::time_point t) { return now - t >= kAuthFailureWindow; });
    entry.times.push_back(now);
    if (entry.times.size() > kMaxAuthFailures) {
        entry.blocked_until = now + kAuthBlockTime;
        entry.times.clear();
    }
    return false;
}

GateVerdict HttpGate::check(const HttpRequest& request, Clock::time_point now) {
    if (request.header_bytes > kMaxHeaderBytes)
        return {Route::Respond, plain(431, "Request header fields too large\n")};
    std::lock_guard lock(mutex_);
    if (!host_allowed(request)) {
        return {Route::Respond,
                plain(421, "Host header not allowed: add the host name to rpc_host_whitelist\n")};
    }
    if (blocked(request.peer, now))
        return {Route::Respond, plain(403, "Too many failed logins; try again later\n")};
    if (!authorised(request, now)) {
        HttpResponse response = plain(401, "Unauthorized\n");
        response.headers.emplace_back("WWW-Authenticate",
                                      "Basic realm=\"Velmora\", charset=\"UTF-8\"");
        if (request.header("authorization") != nullptr) response.delay = kAuthFailureDelay;
        if (blocked(request.peer, now)) response.status = 403;
        return {Route::Respond, std::move(response)};
    }
    const bool rpc_path = request.path == kRpcPath || request.path == std::string(kRpcPath) + "/";
    if (rpc_path) {
        const std::string* id = request.header("x-transmission-session-id");
        if (id == nullptr || !same_text(*id, session_id_)) {
            HttpResponse response =
                plain(409,
                      "<h1>409: Conflict</h1><p>Your request had an invalid session-id "
                      "header.</p><p><code>" +
                          std::string(kSessionHeader) + ": " + session_id_ + "</code></p>");
            response.content_type = "text/html; charset=utf-8";
            response.headers.emplace_back(kSessionHeader, session_id_);
            return {Route::Respond, std::move(response)};
        }
        if (request.method != "POST") return {Route::Respond, plain(405, "Use POST\n")};
        if (request.body_too_large || request.body.size() > kMaxBodyBytes)
            return {Route::Respond, plain(413, "Request body too large\n")};
        return {Route::Rpc, {}};
    }
    if (request.path == "/" || request.path == "/transmission/web" ||
        request.path == "/transmission/web/" || request.path == "/index.html") {
        if (request.method != "GET" && request.method != "HEAD")
            return {Route::Respond, plain(405, "Use GET\n")};
        return {Route::Page, {}};
    }
    return {Route::Respond, plain(404, "Not found\n")};
}

HttpResponse HttpGate::rpc_response(std::string json) const {
    HttpResponse response;
    response.content_type = "application/json; charset=utf-8";
    response.headers.emplace_back(kSessionHeader, session_id_);
    response.body = std::move(json);
    return response;
}

}  // namespace velmora::rpc
