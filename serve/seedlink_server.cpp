/*
 * Serves SeedLink through Qt's TCP server. accept() screens each new peer against the allow list
 * and the client limits, refuses with a two-line reply, and pairs each admitted socket with a
 * seedlink::Connection that speaks the protocol. step() moves bounded amounts both ways, one read
 * sized by the Connection's room and one fill sized by the send bound, and reposts itself through
 * post() while work remains, so no client holds the event loop. recordsAdded() wakes streaming
 * clients, tick() runs each second and drops stalled or closing clients, and drop() ends a client
 * at once or after its last replies.
 */
#include "serve/seedlink_server.h"

#include <sys/socket.h>

#include <QTcpServer>
#include <QTcpSocket>
#include <algorithm>
#include <charconv>

namespace kalvex::record {
namespace {

// Output taken from a Connection in one step: a share of the send bound,
// so that a pass over every client stays short.
constexpr std::size_t kFillPerStep = 64 * 1024;

// ::ffff:a.b.c.d, as a dual-stack socket shows an IPv4 peer. Qt's own
// conversion also turns :: and other IPv6 addresses into IPv4 ones.
bool mappedIPv4(const QHostAddress& a)
{
    if (a.protocol() != QAbstractSocket::IPv6Protocol) return false;
    const Q_IPV6ADDR b = a.toIPv6Address();
    // Mapped form: ten zero bytes, then 0xff 0xff, then the four IPv4 bytes.
    for (int i = 0; i < 10; ++i)
        if (b[i] != 0) return false;
    return b[10] == 0xff && b[11] == 0xff;
}

// A mapped IPv4 address as IPv4; any other as it is.
QHostAddress plain(const QHostAddress& a)
{
    if (!mappedIPv4(a)) return a;
    const Q_IPV6ADDR b = a.toIPv6Address();
    return QHostAddress(static_cast<quint32>(b[12]) << 24 | static_cast<quint32>(b[13]) << 16 |
                        static_cast<quint32>(b[14]) << 8 | static_cast<quint32>(b[15]));
}

std::string hostText(const QHostAddress& a)
{
    return plain(a).toString().toStdString();
}

std::string nameOf(const QHostAddress& a, quint16 port)
{
    const std::string host = hostText(a);
    // IPv6 text gets brackets so the port stays readable, e.g. [::1]:18000.
    const bool six = host.find(':') != std::string::npos;
    return (six ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

std::optional<QHostAddress> addressOf(std::string text)
{
    if (text == "localhost") return QHostAddress(QHostAddress::LocalHost);
    // The brackets are stripped, so "[::1]" parses like "::1".
    if (text.size() >= 2 && text.front() == '[' && text.back() == ']')
        text = text.substr(1, text.size() - 2);
    // Qt also takes the short forms inet_aton does ("10.1" for 10.0.0.1),
    // which nobody means on a command line.
    const bool six = text.find(':') != std::string::npos;
    if (!six && std::count(text.begin(), text.end(), '.') != 3) return std::nullopt;
    QHostAddress a;
    // Empty text is refused, which is how parseSeedLinkListen's cleared host becomes an error.
    if (text.empty() || !a.setAddress(QString::fromStdString(text))) return std::nullopt;
    return a;
}

std::optional<int> numberIn(const std::string& text, int low, int high)
{
    int n = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
    // from_chars rejects a leading sign or space, trailing text such as "80x", and values outside
    // int; the range is inclusive.
    if (text.empty() || ec != std::errc{} || end != text.data() + text.size() || n < low ||
        n > high)
        return std::nullopt;
    return n;
}

// The reason, in the form the field's clients print, written once and
// never waited for. What the client sent is read and dropped first: a close
// over unread input resets the connection, which may take the line with it.
// Two lines, as HELLO's answer: libslink shows the first when it is no
// server's name, and says only "bad response" when the second is missing.
void tellAndClose(QTcpSocket* socket, const std::string& line, const std::string& second)
{
    // The raw descriptor is written directly, so nothing is queued in Qt and nothing waits; a
    // socket without a descriptor is only aborted.
    const auto fd = static_cast<int>(socket->socketDescriptor());
    if (fd >= 0) {
        char sink[4096];
        // At most four non-blocking reads of 4 KiB, stopping at the first that returns nothing.
        for (int i = 0; i < 4 && ::recv(fd, sink, sizeof sink, MSG_DONTWAIT) > 0; ++i) {
        }
        const std::string text = line + "\r\n" + second + "\r\n";
        // A short or failed send is ignored; MSG_NOSIGNAL keeps a closed peer from raising
        // SIGPIPE, and the shutdown sends the end after the text.
        [[maybe_unused]] const auto sent =
            ::send(fd, text.data(), text.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
        ::shutdown(fd, SHUT_WR);
    }
    socket->abort();
    socket->deleteLater();
}

}  // namespace

std::optional<SeedLinkListen> parseSeedLinkListen(const std::string& text, std::string& error)
{
    std::string host = "127.0.0.1", port = text;
    const std::size_t colons = static_cast<std::size_t>(std::count(text.begin(), text.end(), ':'));
    if (text.starts_with('[')) {
        const std::size_t close = text.find("]:");
        // A bracket without "]:" leaves both parts empty, which fails below.
        host = close == std::string::npos ? std::string() : text.substr(0, close + 1);
        port = close == std::string::npos ? std::string() : text.substr(close + 2);
    } else if (colons == 1) {
        host = text.substr(0, text.find(':'));
        port = text.substr(text.find(':') + 1);
    } else if (colons > 1) {
        host.clear();  // an IPv6 address goes in brackets
    }
    const auto address = addressOf(host);
    // Port 0 is accepted, and the kernel then picks one that port() reports.
    const auto number = numberIn(port, 0, 65535);
    if (!address || !number) {
        error =
            "--seedlink: expected [ADDR:]PORT, PORT 0 to 65535, ADDR an IPv4 address, "
            "[IPv6] or localhost, got '" +
            text + "'";
        return std::nullopt;
    }
    return SeedLinkListen{*address, static_cast<quint16>(*number)};
}

std::optional<SeedLinkSubnet> parseSeedLinkAllow(const std::string& text, std::string& error)
{
    const std::size_t slash = text.find('/');
    const auto address = addressOf(text.substr(0, slash));
    // The prefix bound follows the parsed family; when the address fails, the error below is given
    // anyway.
    const int longest = address && address->protocol() == QAbstractSocket::IPv6Protocol ? 128 : 32;
    const auto prefix = slash == std::string::npos ? std::optional<int>(longest)
                                                   : numberIn(text.substr(slash + 1), 0, longest);
    if (!address || !prefix) {
        error = "--seedlink-allow: expected ADDR[/PREFIX], got '" + text + "'";
        return std::nullopt;
    }
    if (mappedIPv4(*address) && *prefix >= 96) return SeedLinkSubnet{plain(*address), *prefix - 96};
    return SeedLinkSubnet{*address, *prefix};
}

bool seedLinkAllows(const std::vector<SeedLinkSubnet>& allow, const QHostAddress& peer)
{
    // No allow list admits every peer.
    if (allow.empty()) return true;
    // Made plain so that a dual-stack socket's mapped IPv4 peer matches IPv4 subnets.
    const QHostAddress a = plain(peer);
    return std::any_of(allow.begin(), allow.end(),
                       [&](const SeedLinkSubnet& s) { return a.isInSubnet(s.address, s.prefix); });
}

SeedLinkServer::SeedLinkServer(seedlink::ServerInfo info, const seedlink::RecordSource& source,
                               SeedLinkServerConfig config,
                               std::function<void(const std::string&)> say,
                               std::function<std::int64_t()> now)
    : info_(std::move(info)),
      source_(source),
      config_(std::move(config)),
      say_(std::move(say)),
      now_(std::move(now)),
      server_(new QTcpServer(this))
{
    // Lets each Connection list every client's view through the info it is given.
    info_.connections = [this] { return views(); };
    // Beyond these, connections wait in the kernel's backlog for the next event.
    server_->setMaxPendingConnections(64);
    // One signal may stand for several connections; accept() takes all that are pending.
    QObject::connect(server_, &QTcpServer::newConnection, this, [this] { accept(); });
    timer_.setInterval(1000);
    QObject::connect(&timer_, &QTimer::timeout, this, [this] { tick(); });
}

SeedLinkServer::~SeedLinkServer()
{
    // Signals are cut first so that abort's disconnected and errorOccurred do not call drop()
    // while clients_ is walked.
    for (auto& c : clients_) {
        c->socket->disconnect(this);
        c->socket->abort();
    }
}

bool SeedLinkServer::listen(std::string& error)
{
    const QHostAddress& wanted = config_.listen.address;
    // Qt sets IPV6_V6ONLY for "::"; its Any is the dual-stack socket.
    const bool both = wanted == QHostAddress(QHostAddress::AnyIPv6);
    if (!server_->listen(both ? QHostAddress(QHostAddress::Any) : wanted, config_.listen.port)) {
        error = "SeedLink cannot listen on " + nameOf(wanted, config_.listen.port) + ": " +
                server_->errorString().toStdString();
        return false;
    }
    const quint16 port = server_->serverPort();
    std::string where = nameOf(wanted, port);
    if (both && server_->serverAddress().protocol() == QAbstractSocket::IPv4Protocol)
        where = "0.0.0.0:" + std::to_string(port) + " (IPv4 only: this host has no IPv6)";
    else if (both)
        where += " (IPv6 and IPv4)";
    else if (wanted.protocol() == QAbstractSocket::IPv6Protocol)
        where += " (IPv6 only)";
    say_("serving SeedLink on " + where);
    // The tick timer runs only once listening.
    timer_.start();
    return true;
}

quint16 SeedLinkServer::port() const
{
    // 0 while not listening.
    return server_->serverPort();
}

std::string SeedLinkServer::refusal(const QHostAddress& peer, const std::string& host,
                                    std::string& told) const
{
    // Checks run in order: allow list, total clients, clients from this host. told is the line
    // sent to the client, the return value is logged, and empty means admitted.
    if (!seedLinkAllows(config_.allow, peer)) {
        told = "ERROR UNAUTHORIZED refused: this server does not serve this address";
        return "not in --seedlink-allow";
    }
    const std::string most = std::to_string(clients_.size());
    // Counted before the newcomer joins: with maxClients 10 and 10 connected, the eleventh is
    // refused.
    if (clients_.size() >= static_cast<std::size_t>(config_.maxClients)) {
        told = "ERROR LIMIT refused: every client slot of this server is taken (" + most + ")";
        return "already " + most + " clients (--seedlink-max-clients)";
    }
    const auto here = std::count_if(clients_.begin(), clients_.end(),
                                    [&](const auto& c) { return c->host == host; });
    if (here >= config_.maxPerAddress) {
        const std::string n = std::to_string(here);
        told = "ERROR LIMIT refused: already " + n + " clients from this address";
        return "already " + n + " clients from " + host + " (--seedlink-max-per-address)";
    }
    return {};
}

void SeedLinkServer::accept()
{
    while (QTcpSocket* socket = server_->nextPendingConnection()) {
        // The plain form is the host key for the per-address limit, so mapped and plain IPv4 peers
        // count as one.
        const QHostAddress peer = plain(socket->peerAddress());
        const std::string host = peer.toString().toStdString();
        const std::string name = nameOf(peer, socket->peerPort());
        std::string told;
        if (const std::string why = refusal(peer, host, told); !why.empty()) {
            say_("SeedLink client " + name + " refused: " + why);
            // The description becomes the second line, with CR and LF replaced so it stays one
            // line.
            std::string description = info_.description;
            std::replace_if(
                description.begin(), description.end(),
                [](char c) { return c == '\r' || c == '\n'; }, ' ');
            tellAndClose(socket, told, description);
            continue;
        }
        // The kernel's queue bounded too, so that a client that stops
        // reading is seen to, and holds no more than that.
        socket->setSocketOption(QAbstractSocket::SendBufferSizeSocketOption,
                                static_cast<int>(config_.sendBound));
        // And what Qt takes in ahead of the Connection: a flood waits in the kernel.
        socket->setReadBufferSize(static_cast<qint64>(info_.limits.maxLine) + 2);
        const std::int64_t now = now_();
        auto client = std::make_unique<Client>();
        client->socket = socket;
        client->host = host;
        client->name = name;
        // Stall timing starts at connection.
        client->lastProgress = now;
        client->connection = std::make_unique<seedlink::Connection>(
            info_, source_, seedlink::Peer{host, socket->peerPort()}, now);
        clients_.push_back(std::move(client));
        say_("SeedLink client " + name + " connected");

        QObject::connect(socket, &QTcpSocket::readyRead, this, [this, socket] { step(socket); });
        // Written bytes count as progress for the stall check in tick().
        QObject::connect(socket, &QTcpSocket::bytesWritten, this, [this, socket] {
            if (Client* c = find(socket)) {
                c->lastProgress = now_();
                step(socket);
            }
        });
        QObject::connect(socket, &QTcpSocket::disconnected, this,
                         [this, socket] { drop(socket, {}); });
        QObject::connect(socket, &QTcpSocket::errorOccurred, this,
                         [this, socket](QAbstractSocket::SocketError e) {
                             // A peer's close is left to the disconnected signal, which drops it
                             // with no reason, logged as "left".
                             if (e != QAbstractSocket::RemoteHostClosedError)
                                 drop(socket, socket->errorString().toStdString());
                         });
    }
}

void SeedLinkServer::step(QTcpSocket* socket)
{
    // A queued step may arrive after drop(); the socket is then no longer found.
    Client* found = find(socket);
    if (!found) return;
    Client& c = *found;
    seedlink::Connection& conn = *c.connection;
    // One read, of what the Connection has room for: nothing while a whole
    // request of it waits, so the rest stays in Qt's bounded buffer and the
    // kernel.
    if (const std::size_t room = conn.room(); room > 0 && socket->bytesAvailable() > 0) {
        scratch_.resize(room);
        const qint64 n = socket->read(scratch_.data(), static_cast<qint64>(room));
        if (n > 0)
            conn.receive(std::string_view(scratch_.data(), static_cast<std::size_t>(n)), now_());
    }
    // One fill, of a share of what the send queue has room for.
    bool more = false;
    const qint64 queued = socket->bytesToWrite();
    // An empty send queue counts as progress even with no write this step.
    if (queued == 0) c.lastProgress = now_();
    if (!conn.wantsClose() && queued < config_.sendBound) {
        scratch_.clear();
        // E.g. sendBound 262144 with 204800 queued: min(65536, 57344) = 57344 bytes this step.
        const auto budget =
            std::min(kFillPerStep, static_cast<std::size_t>(config_.sendBound - queued));
        more = conn.fill(scratch_, budget);
        if (!scratch_.empty()) socket->write(scratch_.data(), static_cast<qint64>(scratch_.size()));
    }
    if (conn.wantsClose()) {
        const std::string reason = conn.closeReason();
        // Graceful, so the replies just written still go out.
        drop(socket, reason, true);
        return;
    }
    // More now: another step, after the events already waiting.
    const bool input = conn.room() > 0 && socket->bytesAvailable() > 0;
    // Otherwise the next bytesWritten or readyRead brings the next step.
    if ((more && socket->bytesToWrite() < config_.sendBound) || input) post(c);
}

void SeedLinkServer::post(Client& c)
{
    // At most one queued step per client; the flag is cleared before stepping so that the step can
    // post again.
    if (c.stepPosted) return;
    c.stepPosted = true;
    QTcpSocket* socket = c.socket;
    QMetaObject::invokeMethod(
        this,
        [this, socket] {
            if (Client* c = find(socket)) {
                c->stepPosted = false;
                step(socket);
            }
        },
        Qt::QueuedConnection);
}

void SeedLinkServer::recordsAdded()
{
    // Only streaming clients need waking for new records.
    for (auto& c : clients_)
        if (c->connection->streaming()) post(*c);
}

void SeedLinkServer::tick()
{
    const std::int64_t now = now_();
    // Collected first and dropped after the loop, because drop() erases from clients_.
    std::vector<std::pair<QTcpSocket*, std::string>> gone, graceful;
    for (auto& c : clients_) {
        c->connection->tick(now);
        if (c->connection->wantsClose())
            graceful.emplace_back(c->socket, c->connection->closeReason());
        else if (c->socket->bytesToWrite() > 0 && now - c->lastProgress >= config_.stalledFor)
            gone.emplace_back(c->socket,
                              "stopped reading: " + std::to_string(c->socket->bytesToWrite()) +
                                  " bytes unsent for " +
                                  std::to_string(config_.stalledFor / seedlink::kMicrosPerSecond) +
                                  " s");
    }
    for (auto& [socket, reason] : gone) drop(socket, reason);
    for (auto& [socket, reason] : graceful) drop(socket, reason, true);
    // Every client left is stepped at least once a second, even without an event.
    for (auto& c : clients_) post(*c);
}

SeedLinkServer::Client* SeedLinkServer::find(QTcpSocket* socket)
{
    for (auto& c : clients_)
        if (c->socket == socket) return c.get();
    return nullptr;
}

void SeedLinkServer::drop(QTcpSocket* socket, const std::string& reason, bool graceful)
{
    const auto it = std::find_if(clients_.begin(), clients_.end(),
                                 [socket](const auto& c) { return c->socket == socket; });
    if (it == clients_.end()) return;
    // Moved out before erasing, so the client and its Connection live until drop() returns.
    const std::unique_ptr<Client> c = std::move(*it);
    clients_.erase(it);
    // An empty reason or "said BYE" is logged as leaving, any other as dropped.
    say_("SeedLink client " + c->name +
         (reason.empty() || reason == "said BYE" ? " left" : " dropped: " + reason));
    // Cut so that the socket's closing signals do not reach drop() again.
    socket->disconnect(this);
    if (!graceful) {
        socket->abort();
        socket->deleteLater();
        return;
    }
    // Its last replies go out first; a client that does not take them
    // within a few seconds is cut off.
    QObject::connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
    // The timer's context is the socket, so once the socket is deleted the timer no longer fires.
    QTimer::singleShot(5000, socket, [socket] {
        socket->abort();
        socket->deleteLater();
    });
    socket->disconnectFromHost();
}

std::vector<seedlink::ClientView> SeedLinkServer::views() const
{
    std::vector<seedlink::ClientView> out;
    out.reserve(clients_.size());
    // In clients_ order, the order of connection.
    for (const auto& c : clients_) out.push_back(c->connection->view());
    return out;
}

}  // namespace kalvex::record
