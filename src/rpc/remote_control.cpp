#include "rpc/remote_control.hpp"

#include "rpc/password.hpp"

namespace velmora::rpc {

GateSettings gate_settings(const AppSettings& settings) {
    return {settings.rpc_username, settings.rpc_password_hash, settings.rpc_host_whitelist};
}

std::optional<std::string> exposure_problem(const std::string& bind_address,
                                            const AppSettings& settings) {
    if (is_loopback_address(bind_address)) return std::nullopt;
    if (!settings.rpc_username.empty() && !settings.rpc_password_hash.empty()) return std::nullopt;
    return "refusing to serve on " + bind_address +
           " without a user name and password: set them with 'velmora-cli daemon "
           "--set-rpc-password USER', or bind to 127.0.0.1";
}

Result<std::unique_ptr<RemoteControl>> RemoteControl::start(ClientApp& app,
                                                            const RemoteOverrides& overrides,
                                                            Log log, std::function<void()> wake) {
    std::unique_ptr<RemoteControl> remote(new RemoteControl());
    remote->overrides_ = overrides;
    remote->log_ = std::move(log);
    remote->bind_address_ = overrides.bind_address.value_or(app.settings.rpc_bind_address);
    if (auto problem = exposure_problem(remote->bind_address_, app.settings)) return fail(*problem);
    auto session = random_hex(24);
    if (!session) return fail("no random source for the session id");
    remote->gate_ = std::make_shared<HttpGate>(gate_settings(app.settings), *session);
    remote->inbox_ = std::make_shared<RpcInbox>();
    remote->inbox_->on_request = std::move(wake);
    remote->methods_ = std::make_unique<RpcMethods>(*session);
    remote->methods_->assign_ids(app.torrents);
    ServerOptions options{remote->bind_address_, overrides.port.value_or(app.settings.rpc_port)};
    auto server = RpcServer::start(options, remote->gate_, remote->inbox_);
    if (!server) return fail(server.error());
    remote->server_ = std::move(*server);
    return remote;
}

RemoteControl::~RemoteControl() {
    if (inbox_) inbox_->close();
    server_.reset();
}

void RemoteControl::serve(ClientApp& app, Clock::time_point now) {
    // A credentials change in the settings dialog applies to the next request.
    gate_->update(gate_settings(app.settings));
    inbox_->drain([&](std::string_view body) { return methods_->handle(app, body); });
    watch_.poll(app, overrides_.watch_dir.value_or(app.settings.watch_dir), now, log_);
    for (const CompletedTask& task : completions_.completed(app.torrents)) {
        if (!app.settings.on_complete_command.empty())
            commands_.start(app.settings.on_complete_command, task);
    }
    for (const std::string& line : commands_.take_log()) log_(line);
}

RemoteControl::Clock::time_point RemoteControl::next_due(const ClientApp& app) const {
    if (overrides_.watch_dir.value_or(app.settings.watch_dir).empty())
        return Clock::time_point::max();
    return watch_.next_poll();
}

void RemoteSwitch::update(ClientApp& app, RemoteControl::Clock::time_point now) {
    const AppSettings& s = app.settings;
    // Half-typed addresses are not tried: changes apply once the settings
    // dialog closes.
    if (app.active_dialog == ActiveDialog::Settings) {
        if (remote_) remote_->serve(app, now);
        return;
    }
    const std::string key = s.rpc_bind_address + " " + std::to_string(s.rpc_port);
    if (!s.rpc_enabled) {
        remote_.reset();
        running_for_.clear();
        failed_for_.clear();
        return;
    }
    if (remote_ && running_for_ != key) remote_.reset();
    if (!remote_ && failed_for_ != key) {
        auto started = RemoteControl::start(
            app, {}, [&app](const std::string& line) { app.status_message = line; }, wake_);
        if (started) {
            remote_ = std::move(*started);
            running_for_ = key;
            failed_for_.clear();
        } else {
            failed_for_ = key;
            app.status_message = "※ リモート操作を開始できません: " + started.error();
        }
    }
    if (remote_) remote_->serve(app, now);
}

}  // namespace velmora::rpc
