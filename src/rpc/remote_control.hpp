// Remote control as a front end runs it: the RPC server with its gate and
// inbox, the methods, the watch folder and the completion command, over one
// ClientApp. velmora-cli daemon always builds it; the window builds it when
// the settings' rpc_enabled is set.
//
// The server's threads never touch ClientApp: serve(), called by the
// interface thread once per pass of its loop, answers the requests waiting
// in the inbox, polls the watch folder, starts completion commands and
// passes log lines on.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/client_app.hpp"
#include "common/result.hpp"
#include "rpc/completion_command.hpp"
#include "rpc/http_gate.hpp"
#include "rpc/inbox.hpp"
#include "rpc/methods.hpp"
#include "rpc/server.hpp"
#include "rpc/watch_folder.hpp"

namespace velmora::rpc {

// Overrides of the stored settings for one run (velmora-cli daemon's options).
struct RemoteOverrides {
    std::optional<std::string> bind_address;
    std::optional<uint16_t> port;
    std::optional<std::string> watch_dir;
};

// The refusal of an address reachable from elsewhere without a password,
// or none when the settings may serve.
std::optional<std::string> exposure_problem(const std::string& bind_address,
                                            const AppSettings& settings);

class RemoteControl {
  public:
    using Clock = std::chrono::steady_clock;
    using Log = std::function<void(const std::string&)>;

    // `wake`, when set, is called from a connection thread whenever a
    // request arrives (the window posts an empty event to end its wait).
    static Result<std::unique_ptr<RemoteControl>> start(ClientApp& app,
                                                        const RemoteOverrides& overrides, Log log,
                                                        std::function<void()> wake = {});
    ~RemoteControl();

    // Interface thread, once per pass of the loop.
    void serve(ClientApp& app, Clock::time_point now);
    // When serve() next has periodic work (the watch folder's poll);
    // time_point::max() when none. Requests wake wait_for_request sooner.
    Clock::time_point next_due(const ClientApp& app) const;
    // Waits up to `timeout` for a request (the daemon's loop sleeps here).
    bool wait_for_request(std::chrono::milliseconds timeout) {
        return inbox_->wait_for_request(timeout);
    }
    std::shared_ptr<RpcInbox> inbox() const { return inbox_; }
    uint16_t port() const { return server_->port(); }
    const std::string& bind_address() const { return bind_address_; }
    const std::string& session_id() const { return gate_->session_id(); }

  private:
    RemoteControl() = default;

    std::shared_ptr<HttpGate> gate_;
    std::shared_ptr<RpcInbox> inbox_;
    std::unique_ptr<RpcServer> server_;
    std::unique_ptr<RpcMethods> methods_;
    WatchFolder watch_;
    CompletionRunner commands_;
    CompletionWatch completions_;
    RemoteOverrides overrides_;
    std::string bind_address_;
    Log log_;
};

GateSettings gate_settings(const AppSettings& settings);

// The window's remote control: runs while the settings' rpc_enabled is set,
// and starts again when the address or port changes (once the settings
// dialog has closed). A failure to start is
// shown on the status line once per address and port; log lines go there
// too. Interface thread.
class RemoteSwitch {
  public:
    explicit RemoteSwitch(std::function<void()> wake) : wake_(std::move(wake)) {}
    void update(ClientApp& app, RemoteControl::Clock::time_point now);
    bool running() const { return remote_ != nullptr; }
    void stop() { remote_.reset(); }

  private:
    std::function<void()> wake_;
    std::unique_ptr<RemoteControl> remote_;
    std::string running_for_;
    std::string failed_for_;
};

}  // namespace velmora::rpc
