#pragma once

// The SeedLink server's transport: Qt's TCP server on the thread it is
// made on, non-blocking, one seedlink::Connection per client. A client's
// output is pulled from its Connection only while Qt's send queue for it is
// below a bound, so a client that stops reading holds that much and no
// more. Each event does one bounded step for a client (one read of what its
// Connection has room for, one fill of a share of the bound) and posts the
// next, so a pass of the event loop costs a bounded slice per client.
#include <QHostAddress>
#include <QObject>
#include <QTimer>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "seedlink/connection.h"

class QTcpServer;
class QTcpSocket;

namespace kalvex::record {

struct SeedLinkListen {
    QHostAddress address;
    quint16 port = 0;  // 0: any free port, said once listening
};

struct SeedLinkSubnet {
    QHostAddress address;
    int prefix = 0;
};

// "[ADDR:]PORT", ADDR an IPv4 literal, [IPv6] or localhost; 127.0.0.1 when
// none. nullopt with `error` set when it is not one.
std::optional<SeedLinkListen> parseSeedLinkListen(const std::string& text, std::string& error);
// "ADDR[/PREFIX]". An IPv4-mapped network (::ffff:0:0/96 and longer) is
// its IPv4 network, as a dual-stack socket's IPv4 peers are IPv4 addresses.
std::optional<SeedLinkSubnet> parseSeedLinkAllow(const std::string& text, std::string& error);
// Whether `peer` (as a socket gives it, maybe IPv4-mapped) is in one of
// `allow`; an empty list lets anyone in.
bool seedLinkAllows(const std::vector<SeedLinkSubnet>& allow, const QHostAddress& peer);

struct SeedLinkServerConfig {
    SeedLinkListen listen;
    int maxClients = 32;
    int maxPerAddress = 8;              // of the clients, from one address
    std::vector<SeedLinkSubnet> allow;  // empty: anyone who reaches the address
    // Bytes Qt may hold for one client before its Connection is asked for
    // more; the kernel's send buffer for it is set to the same.
    qint64 sendBound = 256 * 1024;
    // A client whose queue has not moved for this long has stopped reading.
    std::int64_t stalledFor = 30 * seedlink::kMicrosPerSecond;
};

class SeedLinkServer : public QObject {
public:
    SeedLinkServer(seedlink::ServerInfo info, const seedlink::RecordSource& source,
                   SeedLinkServerConfig config, std::function<void(const std::string&)> say,
                   std::function<std::int64_t()> now);
    ~SeedLinkServer() override;

    // Says "serving SeedLink on ADDR:PORT" when it listens (for an IPv6
    // address, which families it serves: [::] both); false with `error`
    // when it cannot.
    bool listen(std::string& error);
    // New records in the source: every streaming client may take them.
    void recordsAdded();
    std::size_t clients() const { return clients_.size(); }
    quint16 port() const;

private:
    struct Client {
        QTcpSocket* socket = nullptr;
        std::unique_ptr<seedlink::Connection> connection;
        std::string host;  // the address, IPv4 as IPv4
        std::string name;  // host:port
        std::int64_t lastProgress = 0;
        bool stepPosted = false;
    };

    void accept();
    std::string refusal(const QHostAddress& peer, const std::string& host, std::string& told) const;
    void step(QTcpSocket* socket);
    void post(Client& c);
    void drop(QTcpSocket* socket, const std::string& reason, bool graceful = false);
    void tick();
    Client* find(QTcpSocket* socket);
    std::vector<seedlink::ClientView> views() const;

    seedlink::ServerInfo info_;
    const seedlink::RecordSource& source_;
    SeedLinkServerConfig config_;
    std::function<void(const std::string&)> say_;
    std::function<std::int64_t()> now_;
    QTcpServer* server_;
    QTimer timer_;
    std::vector<std::unique_ptr<Client>> clients_;
    std::string scratch_;
};

}  // namespace kalvex::record
