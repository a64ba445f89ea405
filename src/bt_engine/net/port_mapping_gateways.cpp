// The two gateway protocols over Debian's libminiupnpc and libnatpmp.
#include <miniupnpc/miniupnpc.h>
#include <miniupnpc/upnpcommands.h>
#include <natpmp.h>
#include <poll.h>

#include <array>
#include <cstdio>
#include <string>

#include "bt_engine/net/port_mapping.hpp"

namespace velmora {
namespace {

constexpr const char* kMappingDescription = "Velmora BitTorrent";
// AddPortMapping's "OnlyPermanentLeasesSupported": some routers take a
// mapping only without a lifetime.
constexpr int kUpnpOnlyPermanentLeases = 725;

const char* upnp_protocol(MappingProtocol protocol) {
    return protocol == MappingProtocol::Tcp ? "TCP" : "UDP";
}

class UpnpGateway final : public PortMappingGateway {
  public:
    explicit UpnpGateway(std::chrono::milliseconds discovery) : discovery_(discovery) {}
    ~UpnpGateway() override { forget(); }
    UpnpGateway(const UpnpGateway&) = delete;
    UpnpGateway& operator=(const UpnpGateway&) = delete;

    const char* name() const override { return "UPnP"; }

    MappingResult add(uint16_t port, MappingProtocol protocol, uint32_t lifetime_seconds) override {
        if (!found_ && !discover()) return {MappingFailure::NoGateway, 0, 0, 0, ""};
        const std::string port_text = std::to_string(port);
        int result = UPNP_AddPortMapping(urls_.controlURL, data_.first.servicetype,
                                         port_text.c_str(), port_text.c_str(), lan_address_.data(),
                                         kMappingDescription, upnp_protocol(protocol), nullptr,
                                         std::to_string(lifetime_seconds).c_str());
        if (result == kUpnpOnlyPermanentLeases) {
            lifetime_seconds = 0;
            result = UPNP_AddPortMapping(
                urls_.controlURL, data_.first.servicetype, port_text.c_str(), port_text.c_str(),
                lan_address_.data(), kMappingDescription, upnp_protocol(protocol), nullptr, "0");
        }
        if (result < 0) {
            // The router went away or changed: find it again next time.
            forget();
            return {MappingFailure::NoAnswer, result, 0, 0, ""};
        }
        if (result != UPNPCOMMAND_SUCCESS) return {MappingFailure::Refused, result, 0, 0, ""};
        std::array<char, 64> external{};
        if (UPNP_GetExternalIPAddress(urls_.controlURL, data_.first.servicetype, external.data()) !=
            UPNPCOMMAND_SUCCESS) {
            external[0] = '\0';
        }
        return {MappingFailure::None, 0, lifetime_seconds, port, external.data()};
    }

    void remove(uint16_t port, MappingProtocol protocol) override {
        if (!found_) return;
        const std::string port_text = std::to_string(port);
        (void)UPNP_DeletePortMapping(urls_.controlURL, data_.first.servicetype, port_text.c_str(),
                                     upnp_protocol(protocol), nullptr);
    }

  private:
    bool discover() {
        int error = 0;
        UPNPDev* devices =
            upnpDiscover(static_cast<int>(discovery_.count()), nullptr, nullptr, 0, 0, 2, &error);
        if (devices == nullptr) return false;
        // 1: a connected IGD; 2: an IGD that says it is not connected (many
        // still map).
        const int found = UPNP_GetValidIGD(devices, &urls_, &data_, lan_address_.data(),
                                           static_cast<int>(lan_address_.size()));
        freeUPNPDevlist(devices);
        if (found == 1 || found == 2) {
            found_ = true;
            return true;
        }
        if (found != 0) FreeUPNPUrls(&urls_);
        return false;
    }

    void forget() {
        if (found_) FreeUPNPUrls(&urls_);
        found_ = false;
    }

    std::chrono::milliseconds discovery_;
    bool found_ = false;
    UPNPUrls urls_{};
    IGDdatas data_{};
    std::array<char, 64> lan_address_{};
};

class NatPmpGateway final : public PortMappingGateway {
  public:
    explicit NatPmpGateway(std::chrono::milliseconds deadline) : deadline_(deadline) {}

    const char* name() const override { return "NAT-PMP"; }

    MappingResult add(uint16_t port, MappingProtocol protocol, uint32_t lifetime_seconds) override {
        natpmp_t handle{};
        if (initnatpmp(&handle, 0, 0) < 0) return {MappingFailure::NoGateway, 0, 0, 0, ""};
        natpmpresp_t response{};
        int result =
            sendnewportmappingrequest(&handle, native(protocol), port, port, lifetime_seconds);
        if (result >= 0) result = await(handle, response);
        MappingResult out;
        if (result < 0) {
            out = {failure_of(result), result, 0, 0, ""};
        } else {
            out = {MappingFailure::None, 0, response.pnu.newportmapping.lifetime,
                   response.pnu.newportmapping.mappedpublicport, ""};
            if (protocol == MappingProtocol::Tcp && sendpublicaddressrequest(&handle) >= 0 &&
                await(handle, response) == 0) {
                std::array<char, 16> text{};
                const auto address = response.pnu.publicaddress.addr.s_addr;
                const auto* b = reinterpret_cast<const unsigned char*>(&address);
                std::snprintf(text.data(), text.size(), "%u.%u.%u.%u", b[0], b[1], b[2], b[3]);
                out.external_address = text.data();
            }
        }
        closenatpmp(&handle);
        return out;
    }

    void remove(uint16_t port, MappingProtocol protocol) override {
        natpmp_t handle{};
        if (initnatpmp(&handle, 0, 0) < 0) return;
        natpmpresp_t response{};
        // A lifetime of 0 deletes the mapping.
        if (sendnewportmappingrequest(&handle, native(protocol), port, 0, 0) >= 0)
            (void)await(handle, response);
        closenatpmp(&handle);
    }

  private:
    static MappingFailure failure_of(int result) {
        if (result == NATPMP_ERR_CANNOTGETGATEWAY || result == NATPMP_ERR_NOGATEWAYSUPPORT)
            return MappingFailure::NoGateway;
        // The gateway's own result codes.
        if (result <= NATPMP_ERR_UNDEFINEDERROR || result == NATPMP_ERR_UNSUPPORTEDVERSION ||
            result == NATPMP_ERR_UNSUPPORTEDOPCODE)
            return MappingFailure::Refused;
        return MappingFailure::NoAnswer;
    }

    static int native(MappingProtocol protocol) {
        return protocol == MappingProtocol::Tcp ? NATPMP_PROTOCOL_TCP : NATPMP_PROTOCOL_UDP;
    }

    // libnatpmp retries on its own schedule (up to a minute); we give the
    // whole exchange `deadline_`.
    int await(natpmp_t& handle, natpmpresp_t& response) const {
        const auto until = std::chrono::steady_clock::now() + deadline_;
        int result = NATPMP_TRYAGAIN;
        while (result == NATPMP_TRYAGAIN) {
            const auto left = until - std::chrono::steady_clock::now();
            if (left <= std::chrono::milliseconds(0)) break;
            timeval wait{};
            if (getnatpmprequesttimeout(&handle, &wait) < 0) return NATPMP_ERR_GETTIMEOFDAYERR;
            const auto left_us =
                std::chrono::duration_cast<std::chrono::microseconds>(left).count();
            const auto wait_us = static_cast<long long>(wait.tv_sec) * 1000000 + wait.tv_usec;
            if (wait_us > left_us) {
                wait.tv_sec = static_cast<time_t>(left_us / 1000000);
                wait.tv_usec = static_cast<suseconds_t>(left_us % 1000000);
            }
            pollfd readable{handle.s, POLLIN, 0};
            (void)poll(&readable, 1,
                       static_cast<int>((wait.tv_sec * 1000000 + wait.tv_usec + 999) / 1000));
            result = readnatpmpresponseorretry(&handle, &response);
        }
        return result;
    }

    std::chrono::milliseconds deadline_;
};

}  // namespace

std::unique_ptr<PortMappingGateway> make_upnp_gateway(std::chrono::milliseconds discovery) {
    return std::make_unique<UpnpGateway>(discovery);
}

std::unique_ptr<PortMappingGateway> make_natpmp_gateway(std::chrono::milliseconds deadline) {
    return std::make_unique<NatPmpGateway>(deadline);
}

}  // namespace velmora
