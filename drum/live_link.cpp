#include "drum/live_link.h"

namespace kalvex::drum {

LiveLink::LiveLink(QString host, quint16 port, StreamId stream, QObject* parent)
    : QObject(parent),
      host_(std::move(host)),
      port_(port),
      client_(std::move(stream), [this](std::uint32_t seq, std::span<const char> r) {
          if (!hadData_) {
              hadData_ = true;
              backoff_.reset();
          }
          emit record(seq, QByteArray(r.data(), static_cast<qsizetype>(r.size())));
      })
{
    retry_.setSingleShot(true);
    connect(&retry_, &QTimer::timeout, this, &LiveLink::connectNow);
    connect(&socket_, &QTcpSocket::connected, this, [this] {
        ++connections_;
        hadData_ = false;
        client_.connected();
        flush();
    });
    connect(&socket_, &QTcpSocket::readyRead, this, &LiveLink::readSome);
    connect(&socket_, &QTcpSocket::errorOccurred, this,
            [this](QAbstractSocket::SocketError) { lost(socket_.errorString()); });
    connect(&socket_, &QTcpSocket::disconnected, this,
            [this] { lost("the server closed the connection"); });
}

LiveLink::~LiveLink()
{
    // Closing says nothing to anyone.
    socket_.disconnect(this);
    retry_.stop();
}

void LiveLink::start()
{
    connectNow();
}

void LiveLink::restartFrom(std::int64_t micros)
{
    client_.restartFrom(micros);
    if (socket_.state() != QAbstractSocket::UnconnectedState) {
        closing_ = true;
        socket_.abort();
        closing_ = false;
        client_.disconnected();
    }
    retry_.stop();
    backoff_.reset();
    connectNow();
}

void LiveLink::connectNow()
{
    if (socket_.state() != QAbstractSocket::UnconnectedState) return;
    socket_.connectToHost(host_, port_);
}

void LiveLink::readSome()
{
    const QByteArray bytes = socket_.readAll();
    const bool wasStreaming = streaming();
    client_.receive({bytes.constData(), static_cast<std::size_t>(bytes.size())});
    if (client_.state() == SeedLinkClient::State::Failed) {
        const QString why = QString::fromStdString(client_.failure());
        closing_ = true;
        socket_.abort();
        closing_ = false;
        lost(why);
        return;
    }
    flush();
    if (!wasStreaming && streaming())
        emit message("SeedLink " + address() + ": " +
                     QString::fromStdString(client_.startCommand()));
}

void LiveLink::flush()
{
    const std::string out = client_.takeOutput();
    if (!out.empty()) socket_.write(out.data(), static_cast<qint64>(out.size()));
}

void LiveLink::lost(const QString& why)
{
    if (closing_ || retry_.isActive()) return;
    client_.disconnected();
    if (socket_.state() != QAbstractSocket::UnconnectedState) {
        closing_ = true;
        socket_.abort();
        closing_ = false;
    }
    const int wait = backoff_.next();
    emit message("SeedLink " + address() + ": " + why + "; trying again in " +
                 QString::number(wait / 1000) + " s");
    retry_.start(wait);
}

}  // namespace kalvex::drum
