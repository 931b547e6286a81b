#pragma once

// The SeedLink client on Qt's socket: connects, feeds the state machine,
// hands on each record, and after a refusal or a drop tries again after
// 1 s, 2 s, ... up to a minute. The records already had stay drawn.
#include <QByteArray>
#include <QObject>
#include <QString>
#include <QTcpSocket>
#include <QTimer>

#include "drum/seedlink_client.h"

namespace kalvex::drum {

class LiveLink : public QObject {
    Q_OBJECT
public:
    LiveLink(QString host, quint16 port, StreamId stream, QObject* parent = nullptr);
    ~LiveLink() override;

    // Before start(): the records from this time on, then live.
    void setTimeBegin(std::int64_t micros) { client_.setTimeBegin(micros); }
    void start();
    // From `micros` again on a new connection (after the drum re-read).
    void restartFrom(std::int64_t micros);

    const SeedLinkClient& client() const { return client_; }
    QString address() const { return host_ + ":" + QString::number(port_); }
    bool streaming() const { return client_.state() == SeedLinkClient::State::Streaming; }
    int connections() const { return connections_; }

signals:
    void record(std::uint32_t seq, const QByteArray& record);
    // For the status line: connected, refused, dropped and when again.
    void message(const QString& text);

private:
    void connectNow();
    void readSome();
    void flush();
    void lost(const QString& why);

    QString host_;
    quint16 port_;
    SeedLinkClient client_;
    QTcpSocket socket_;
    QTimer retry_;
    Backoff backoff_;
    bool hadData_ = false;
    bool closing_ = false;
    int connections_ = 0;
};

}  // namespace kalvex::drum
