// TLS on the client's own socket, by OpenSSL; Proton's engine gets the
// plain AMQP bytes and never knows.
//
// Chosen over Proton's own TLS layer, whose API (0.37) gives neither the
// broker's certificate nor its names, and whose check falls back to the
// CN.  Here the broker's name is checked as RFC 6125 says, by OpenSSL's
// X509_check_host and X509_check_ip: a host name against the
// certificate's DNS names, its CN only where it has none, a wildcard only
// as a whole leftmost label; an IP address against its IP addresses alone.
// A CA file replaces the system's trust instead of adding to it, and the
// client can show a certificate of its own.
#ifndef BRENQUIL_AMQP_CLIENT_TLS_H
#define BRENQUIL_AMQP_CLIENT_TLS_H

#include <cstddef>
#include <string>

typedef struct ssl_st SSL;
typedef struct ssl_ctx_st SSL_CTX;

namespace amqp {

struct TlsSettings {
    std::string ca;          // PEM certificates to trust; "" for the system's
    std::string certificate; // a PEM chain to show the broker; "" for none
    std::string key;         // its private key: a file as private as a password file
};

class TlsSession {
  public:
    enum class Io {
        DONE,   // the step is done (bytes moved, the handshake complete)
        WAIT,   // the socket must be ready first: events() says for what
        END,    // the broker ended the stream
        FAILED, // problem() says why
    };

    TlsSession() = default;
    ~TlsSession();
    TlsSession(const TlsSession &) = delete;
    TlsSession &operator=(const TlsSession &) = delete;

    // A client session on the connected socket fd for host (a name or an
    // IP address).  False, with problem(), when the trust, the certificate
    // or the key cannot be had: never a session that checks less.
    bool start(int fd, const std::string &host, const TlsSettings &settings);

    // The handshake, a step at a time; DONE once the broker's certificate
    // is accepted and the session is up.
    Io handshake();
    bool established() const { return established_; }
    Io read(char *buffer, size_t size, size_t *got);
    Io write(const char *data, size_t size, size_t *put);
    // The poll events the last WAIT of reading, writing or the handshake
    // waits for: reading may need to write, and writing to read.
    short readEvents() const { return readEvents_; }
    short writeEvents() const { return writeEvents_; }
    // Plain bytes already decrypted: readable without waiting.
    bool hasBuffered() const;
    // Says goodbye, as far as the socket takes it without waiting.
    void close();

    const std::string &problem() const { return problem_; }
    int error() const { return error_; } // the errno of the last FAILED, or 0
    // Whether the last FAILED was an alert from the broker: its TLS said no.
    bool refusedByPeer() const { return refusedByPeer_; }

  private:
    Io failed(int code);

    int fd_ = -1; // the socket, as the BIO finds it
    SSL_CTX *context_ = nullptr;
    SSL *ssl_ = nullptr;
    std::string host_;
    bool established_ = false;
    short readEvents_ = 0;
    short writeEvents_ = 0;
    std::string problem_;
    int error_ = 0;
    bool refusedByPeer_ = false;
};

} // namespace amqp

#endif
