/*
 * Runs a TLS client over a connected socket, one step per call, with OpenSSL reaching the socket
 * through a BIO defined here. start() builds a context from the trust and identity files, ties it
 * to the socket and sets the name the certificate must carry; handshake() is then repeated while
 * it answers WAIT, and read() and write() move plain bytes after it. These steps turn OpenSSL's
 * want-read and want-write into poll events and pass other errors to failed(), which picks END or
 * FAILED. OpenSSL's error queue and errno outlive a call, so each step clears both first. Two
 * checks try files with the same loading code, without a connection.
 */
#include "amqp/client_tls.h"

#include "amqp/client.h"
#include "amqp/definition.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <memory>
#include <poll.h>
#include <sys/socket.h>

namespace amqp {

namespace {

// The socket as OpenSSL's BIO: OpenSSL's own writes with write(), and a
// broker gone would raise SIGPIPE in the program that loaded us.
int socketOf(BIO *bio)
{
    // The BIO holds a pointer to the session's fd_, not the number, so the session must outlive
    // the BIO and stay at one address.
    return *static_cast<const int *>(BIO_get_data(bio));
}

int socketWrite(BIO *bio, const char *data, int size)
{
    // A retry flag left from the last call would make a hard error look like a wait.
    BIO_clear_retry_flags(bio);
    ssize_t sent = send(socketOf(bio), data, static_cast<size_t>(size), MSG_NOSIGNAL);
    // With the retry flag SSL_get_error answers WANT_WRITE; without it the -1 becomes
    // SSL_ERROR_SYSCALL, and failed() reads errno.
    if (sent < 0 && (errno == EAGAIN || errno == EINTR))
        BIO_set_retry_write(bio);
    return static_cast<int>(sent);
}

int socketRead(BIO *bio, char *buffer, int size)
{
    BIO_clear_retry_flags(bio);
    // A 0 is the end of the stream: it sets no retry flag and leaves errno at the 0 the step put
    // there, which failed() relies on.
    ssize_t got = recv(socketOf(bio), buffer, static_cast<size_t>(size), 0);
    if (got < 0 && (errno == EAGAIN || errno == EINTR))
        BIO_set_retry_read(bio);
    return static_cast<int>(got);
}

// OpenSSL flushes its BIO during the handshake and needs a success. Nothing is held back here, so
// there is nothing to do; other commands are answered 0.
long socketControl(BIO *, int command, long, void *)
{
    return command == BIO_CTRL_FLUSH ? 1 : 0;
}

BIO_METHOD *socketMethod()
{
    // Made once, on first use, and kept for the life of the process, since BIOs made from it go on
    // pointing to it.
    static BIO_METHOD *method = [] {
        BIO_METHOD *made = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "socket");
        if (made != nullptr) {
            BIO_meth_set_write(made, socketWrite);
            BIO_meth_set_read(made, socketRead);
            BIO_meth_set_ctrl(made, socketControl);
        }
        return made;
    }();
    return method;
}

// A key file never makes OpenSSL ask for a passphrase on the terminal.
int noPassphrase(char *, int, int, void *)
{
    // A negative length means no passphrase, so an encrypted key fails to load and loadIdentity()
    // reports it.
    return -1;
}

// What OpenSSL said last, in its words; "" if nothing.
std::string openSslWords()
{
    unsigned long code = ERR_peek_last_error();
    const char *reason = code != 0 ? ERR_reason_error_string(code) : nullptr;
    return reason != nullptr ? reason : "";
}

bool isIpAddress(const std::string &host)
{
    // Sixteen bytes hold an IPv6 address; an IPv4 one fills four of them. Only the verdict is
    // used.
    unsigned char address[16];
    return inet_pton(AF_INET, host.c_str(), address) == 1 ||
           inet_pton(AF_INET6, host.c_str(), address) == 1;
}

using Bio = std::unique_ptr<BIO, int (*)(BIO *)>;

// The BIO reads the string in place, without a copy: the string must outlive it and stay as it is
// while it is being read.
Bio memoryBio(const std::string &bytes)
{
    return Bio(BIO_new_mem_buf(bytes.data(), static_cast<int>(bytes.size())), BIO_free);
}

// Read by us rather than by OpenSSL's file calls, which would wait on a
// FIFO planted there and take any size.
bool loadTrust(SSL_CTX *context, const std::string &path, std::string *problem)
{
    std::string pem;
    if (!readTlsFile(path, &pem)) {
        *problem = "the CA file " + path + " cannot be read";
        return false;
    }
    Bio bio = memoryBio(pem);
    STACK_OF(X509_INFO) *found =
        bio ? PEM_X509_INFO_read_bio(bio.get(), nullptr, noPassphrase, nullptr) : nullptr;
    X509_STORE *store = SSL_CTX_get_cert_store(context);
    int trusted = 0;
    for (int i = 0; found != nullptr && i < sk_X509_INFO_num(found); i++) {
        // An entry may hold a key or a revocation list and no certificate. One that the store does
        // not take is passed over; a single accepted one is enough.
        X509 *certificate = sk_X509_INFO_value(found, i)->x509;
        if (certificate != nullptr && X509_STORE_add_cert(store, certificate) == 1)
            trusted++;
    }
    // The store took its own references, so freeing the list takes no trust away.
    sk_X509_INFO_pop_free(found, X509_INFO_free);
    ERR_clear_error();
    if (trusted == 0)
        *problem = "the CA file " + path + " holds no PEM certificate that TLS can trust";
    return trusted > 0;
}

// The certificate file holds ours first, then those that lead to a CA the
// broker trusts.  The key is read as a password file is, refused if group
// or others may read or change it, and wiped once OpenSSL holds it.
bool loadIdentity(SSL_CTX *context, const TlsSettings &settings, std::string *problem)
{
    // True when exactly one of the two is empty. With both empty the context stays as it was and
    // the client shows no certificate.
    if (settings.certificate.empty() != settings.key.empty()) {
        *problem = "a client certificate and its key go together";
        return false;
    }
    if (settings.certificate.empty())
        return true;
    std::string pem;
    if (!readTlsFile(settings.certificate, &pem)) {
        *problem = "the certificate file " + settings.certificate + " cannot be read";
        return false;
    }
    Bio chain = memoryBio(pem);
    X509 *own = chain ? PEM_read_bio_X509(chain.get(), nullptr, noPassphrase, nullptr) : nullptr;
    bool used = own != nullptr && SSL_CTX_use_certificate(context, own) == 1;
    // The context has its own reference by now; freeing a null is allowed.
    X509_free(own);
    while (used) {
        X509 *next = PEM_read_bio_X509(chain.get(), nullptr, noPassphrase, nullptr);
        if (next == nullptr)
            break;
        // On success the context owns next, so it is freed here only on failure. The end of the
        // file ends the loop and leaves an error in the queue, cleared below.
        if (SSL_CTX_add0_chain_cert(context, next) != 1) {
            X509_free(next);
            used = false;
        }
    }
    ERR_clear_error();
    if (!used) {
        *problem = "the certificate file " + settings.certificate + " holds no PEM certificate";
        return false;
    }
    SecretStatus read = readKeyFile(settings.key, &pem);
    if (read != SecretStatus::OK) {
        *problem = "the key file " + settings.key +
                   (read == SecretStatus::TOO_OPEN
                        ? " may be read or written by group or others: refused (chmod 600)"
                        : " cannot be read");
        return false;
    }
    Bio bio = memoryBio(pem);
    EVP_PKEY *key =
        bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, noPassphrase, nullptr) : nullptr;
    // The BIO points into pem, so it goes before the bytes are wiped. The wipe comes before the
    // key is judged, so that a refused key is wiped too.
    bio.reset();
    explicit_bzero(pem.data(), pem.size());
    // The last check compares the key with the certificate, which therefore has to be in the
    // context already.
    used = key != nullptr && SSL_CTX_use_PrivateKey(context, key) == 1 &&
           SSL_CTX_check_private_key(context) == 1;
    EVP_PKEY_free(key);
    ERR_clear_error();
    if (!used) {
        *problem = "the key file " + settings.key +
                   " holds no unencrypted PEM key of the certificate " + settings.certificate;
    }
    return used;
}

// Gives a context the caller must free, or nullptr with the reason in problem.
SSL_CTX *newContext(const TlsSettings &settings, std::string *problem)
{
    SSL_CTX *context = SSL_CTX_new(TLS_client_method());
    if (context == nullptr) {
        *problem = "TLS is not available";
        return nullptr;
    }
    SSL_CTX_set_min_proto_version(context, TLS1_2_VERSION);
    SSL_CTX_set_verify(context, SSL_VERIFY_PEER, nullptr);
    SSL_CTX_set_default_passwd_cb(context, noPassphrase);
    // A socket that ends without a TLS close is an end of the stream, as
    // it is for plain AMQP: Proton's framing tells a cut frame.
    SSL_CTX_set_options(context, SSL_OP_IGNORE_UNEXPECTED_EOF);
    bool ready = settings.ca.empty() ? SSL_CTX_set_default_verify_paths(context) == 1
                                     : loadTrust(context, settings.ca, problem);
    // loadTrust() gives its own words, so an empty problem here means the system's store failed;
    // problem must come in empty for that.
    if (!ready && problem->empty())
        *problem = "the system's trusted certificates cannot be read";
    if (!ready || !loadIdentity(context, settings, problem)) {
        SSL_CTX_free(context);
        return nullptr;
    }
    return context;
}

} // namespace

bool isTrustFile(const std::string &path, std::string *problem)
{
    TlsSettings settings;
    settings.ca = path;
    SSL_CTX *context = newContext(settings, problem);
    SSL_CTX_free(context);
    return context != nullptr;
}

// Builds a bare context rather than call newContext(), so the answer does not depend on the
// system's trusted certificates.
bool isClientIdentity(const std::string &certificate, const std::string &key, std::string *problem)
{
    SSL_CTX *context = SSL_CTX_new(TLS_client_method());
    if (context == nullptr) {
        *problem = "TLS is not available";
        return false;
    }
    TlsSettings settings;
    settings.certificate = certificate;
    settings.key = key;
    bool loaded = loadIdentity(context, settings, problem);
    SSL_CTX_free(context);
    return loaded;
}

TlsSession::~TlsSession()
{
    // This frees the BIO too. The BIO method has no destroy callback, so the socket stays open and
    // is the caller's to close.
    SSL_free(ssl_);
    SSL_CTX_free(context_);
}

bool TlsSession::start(int fd, const std::string &host, const TlsSettings &settings)
{
    host_ = host;
    context_ = newContext(settings, &problem_);
    if (context_ == nullptr)
        return false;
    ssl_ = SSL_new(context_);
    BIO_METHOD *method = socketMethod();
    BIO *bio = ssl_ != nullptr && method != nullptr ? BIO_new(method) : nullptr;
    if (bio == nullptr) {
        problem_ = "TLS cannot be set up";
        return false;
    }
    fd_ = fd;
    BIO_set_data(bio, &fd_);
    // With no create callback to do it, the BIO must be marked ready by hand, or OpenSSL refuses
    // to read or write through it.
    BIO_set_init(bio, 1);
    // One BIO serves both directions, and the SSL owns it from here.
    SSL_set_bio(ssl_, bio, bio);
    // The engine's buffer moves and grows between tries.
    SSL_set_mode(ssl_, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    bool named;
    // An address is compared with the certificate's addresses and is not sent as a server name,
    // which is for host names only.
    if (isIpAddress(host)) {
        named = X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl_), host.c_str()) == 1;
    } else {
        SSL_set_hostflags(ssl_, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
        named = SSL_set1_host(ssl_, host.c_str()) == 1 &&
                SSL_set_tlsext_host_name(ssl_, host.c_str()) == 1;
    }
    // Going on would check the chain but not whom the certificate names.
    if (!named) {
        problem_ = "TLS cannot check the name " + host;
        return false;
    }
    SSL_set_connect_state(ssl_);
    writeEvents_ = POLLOUT;
    readEvents_ = POLLIN;
    return true;
}

TlsSession::Io TlsSession::failed(int code)
{
    problem_.clear();
    error_ = 0;
    refusedByPeer_ = false;
    const char *during = established_ ? "" : " during the TLS handshake";
    // SSL_ERROR_SYSCALL with errno still 0 is a recv that returned 0. After the handshake that is
    // a plain END; during it, a failure.
    if (code == SSL_ERROR_ZERO_RETURN || (code == SSL_ERROR_SYSCALL && errno == 0)) {
        if (established_)
            return Io::END;
        problem_ = std::string("the broker ended the connection") + during;
    } else if (code == SSL_ERROR_SYSCALL) {
        error_ = errno;
        problem_ = strerror(error_) + std::string(during);
    } else {
        unsigned long last = ERR_peek_last_error();
        // OpenSSL reports an alert it received as SSL_AD_REASON_OFFSET plus the alert's number:
        // alert 42, bad certificate, comes as 1042. Its own errors stay below the offset.
        refusedByPeer_ =
            ERR_GET_LIB(last) == ERR_LIB_SSL && ERR_GET_REASON(last) >= SSL_AD_REASON_OFFSET;
        problem_ = (established_ ? "TLS failed: " : "the TLS handshake failed: ") + openSslWords();
        long verified = SSL_get_verify_result(ssl_);
        if (ERR_GET_REASON(last) == SSL_R_CERTIFICATE_VERIFY_FAILED && verified != X509_V_OK) {
            problem_ += std::string(" (") + X509_verify_cert_error_string(verified);
            if (verified == X509_V_ERR_HOSTNAME_MISMATCH ||
                verified == X509_V_ERR_IP_ADDRESS_MISMATCH)
                problem_ += ": the broker's certificate does not name " + host_;
            problem_ += ")";
        }
    }
    ERR_clear_error();
    return Io::FAILED;
}

TlsSession::Io TlsSession::handshake()
{
    ERR_clear_error();
    errno = 0;
    int done = SSL_do_handshake(ssl_);
    if (done == 1) {
        established_ = true;
        readEvents_ = POLLIN;
        writeEvents_ = POLLOUT;
        return Io::DONE;
    }
    int code = SSL_get_error(ssl_, done);
    if (code == SSL_ERROR_WANT_READ || code == SSL_ERROR_WANT_WRITE) {
        // Until the handshake is done, reader and writer both wait for the same thing, so either
        // poll wakes at the right time.
        readEvents_ = writeEvents_ = code == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT;
        return Io::WAIT;
    }
    return failed(code);
}

TlsSession::Io TlsSession::read(char *buffer, size_t size, size_t *got)
{
    ERR_clear_error();
    errno = 0;
    if (SSL_read_ex(ssl_, buffer, size, got) == 1) {
        readEvents_ = POLLIN;
        return Io::DONE;
    }
    // SSL_read_ex and SSL_write_ex return 0 on failure, and SSL_get_error wants that result. Only
    // readEvents_ changes, as a write may be waiting for something else.
    int code = SSL_get_error(ssl_, 0);
    if (code == SSL_ERROR_WANT_READ || code == SSL_ERROR_WANT_WRITE) {
        readEvents_ = code == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT;
        return Io::WAIT;
    }
    return failed(code);
}

// On DONE *put may be less than size, and the caller goes on from there. After a WAIT the same
// bytes must be offered again, though they may have moved.
TlsSession::Io TlsSession::write(const char *data, size_t size, size_t *put)
{
    ERR_clear_error();
    errno = 0;
    if (SSL_write_ex(ssl_, data, size, put) == 1) {
        writeEvents_ = POLLOUT;
        return Io::DONE;
    }
    int code = SSL_get_error(ssl_, 0);
    if (code == SSL_ERROR_WANT_READ || code == SSL_ERROR_WANT_WRITE) {
        writeEvents_ = code == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT;
        return Io::WAIT;
    }
    return failed(code);
}

// OpenSSL may have taken a whole record off the socket and handed out part of it; poll() would not
// report the rest, so ask here before waiting.
bool TlsSession::hasBuffered() const
{
    return ssl_ != nullptr && SSL_pending(ssl_) > 0;
}

void TlsSession::close()
{
    // Before the handshake is done there is no session to close. One call sends the goodbye
    // without waiting for the broker's.
    if (ssl_ != nullptr && established_) {
        ERR_clear_error();
        SSL_shutdown(ssl_);
        ERR_clear_error();
    }
}

} // namespace amqp
