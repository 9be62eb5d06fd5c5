// raw_reader: the benchmark's yardstick for wsd. The same exchange done as plainly as C allows:
// the WebSocket handshake by hand, blocking reads, every frame's media read straight into one
// buffer allocated up front, one write of the file at the end. No timeouts, few checks.
// Built with -DWRITE_AS_RECEIVED it is pwrite_reader: the media is read into a small buffer
// reused all along and written with pwrite at its place in the file whenever the buffer is full,
// so that its memory stays small whatever the file's size.
//
//   raw_reader ws://HOST:PORT/PATH|wss://HOST:PORT/PATH MESSAGE OUTPUT
//
// wss:// verifies the server's certificate through OpenSSL's default paths (SSL_CERT_FILE).
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

static int fd = -1;
static SSL* tls = NULL;

static void die(const char* what) {
    fprintf(stderr, "raw_reader: %s\n", what);
    if (tls)
        ERR_print_errors_fp(stderr);
    exit(1);
}

static void read_exact(void* into, size_t size) {
    char* at = into;
    while (size > 0) {
        ssize_t got;
        if (tls) {
            size_t n = 0;
            got = SSL_read_ex(tls, at, size, &n) ? (ssize_t)n : -1;
        } else {
            got = recv(fd, at, size, MSG_WAITALL);
        }
        if (got <= 0)
            die("connection closed or failed while reading");
        at += got;
        size -= (size_t)got;
    }
}

static void write_exact(const void* from, size_t size) {
    const char* at = from;
    while (size > 0) {
        ssize_t put;
        if (tls) {
            size_t n = 0;
            put = SSL_write_ex(tls, at, size, &n) ? (ssize_t)n : -1;
        } else {
            put = send(fd, at, size, MSG_NOSIGNAL);
        }
        if (put <= 0)
            die("connection failed while writing");
        at += put;
        size -= (size_t)put;
    }
}

// One masked frame, as a client must send.
static void send_frame(unsigned char opcode, const char* payload, size_t size) {
    unsigned char frame[16 + 256];
    size_t head = 0;
    if (size > 256)
        die("message too long");
    frame[head++] = 0x80 | opcode;
    if (size < 126) {
        frame[head++] = (unsigned char)(0x80 | size);
    } else {
        frame[head++] = 0x80 | 126;
        frame[head++] = (unsigned char)(size >> 8);
        frame[head++] = (unsigned char)size;
    }
    const unsigned char mask[4] = {0x12, 0x34, 0x56, 0x78};
    memcpy(frame + head, mask, 4);
    head += 4;
    for (size_t i = 0; i < size; ++i)
        frame[head + i] = (unsigned char)payload[i] ^ mask[i % 4];
    write_exact(frame, head + size);
}

static void send_binary(const char* payload, size_t size) {
    send_frame(0x2, payload, size);
}

// Reads a frame head; gives the payload length. Control frames other than close are skipped.
static uint64_t read_frame_head(int* final) {
    for (;;) {
        unsigned char head[2];
        read_exact(head, 2);
        uint64_t length = head[1] & 0x7f;
        if (head[1] & 0x80)
            die("masked frame from the server");
        if (length == 126) {
            unsigned char ext[2];
            read_exact(ext, 2);
            length = ((uint64_t)ext[0] << 8) | ext[1];
        } else if (length == 127) {
            unsigned char ext[8];
            read_exact(ext, 8);
            length = 0;
            for (int i = 0; i < 8; ++i)
                length = (length << 8) | ext[i];
        }
        const int opcode = head[0] & 0x0f;
        if (opcode == 0x8)
            die("the server closed the connection");
        if (opcode >= 0x8) {
            char skipped[125];
            read_exact(skipped, length);
            continue;
        }
        *final = (head[0] & 0x80) != 0;
        return length;
    }
}

static void connect_to(const char* host, const char* port) {
    struct addrinfo hints = {0}, *found = NULL;
    hints.ai_socktype = SOCK_STREAM;
    if (getaddrinfo(host, port, &hints, &found) != 0)
        die("cannot resolve the host");
    fd = socket(found->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0 || connect(fd, found->ai_addr, found->ai_addrlen) != 0)
        die("cannot connect");
    freeaddrinfo(found);
    const int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

static void start_tls(const char* host) {
    SSL_CTX* context = SSL_CTX_new(TLS_client_method());
    if (!context || SSL_CTX_set_default_verify_paths(context) != 1)
        die("cannot set up TLS");
    SSL_CTX_set_verify(context, SSL_VERIFY_PEER, NULL);
    tls = SSL_new(context);
    struct in6_addr ignored;
    if (inet_pton(AF_INET, host, &ignored) == 1 || inet_pton(AF_INET6, host, &ignored) == 1)
        X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(tls), host);
    else if (!SSL_set_tlsext_host_name(tls, host) || !SSL_set1_host(tls, host))
        die("cannot set the TLS host name");
    SSL_set_fd(tls, fd);
    if (SSL_connect(tls) != 1)
        die("TLS handshake failed");
}

static void websocket_handshake(const char* host, const char* port, const char* path) {
    char request[1024];
    const int size = snprintf(request, sizeof request,
                              "GET %s HTTP/1.1\r\nHost: %s:%s\r\nUpgrade: websocket\r\n"
                              "Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                              "Sec-WebSocket-Version: 13\r\nOrigin: http://localhost\r\n"
                              "User-Agent: raw_reader\r\n\r\n",
                              path, host, port);
    write_exact(request, (size_t)size);
    // Byte by byte up to the blank line: the server says nothing more until spoken to.
    char response[4096];
    size_t used = 0;
    while (used < 4 || memcmp(response + used - 4, "\r\n\r\n", 4) != 0) {
        if (used == sizeof response)
            die("handshake response too long");
        read_exact(response + used, 1);
        ++used;
    }
    if (used < 12 || memcmp(response + 9, "101", 3) != 0)
        die("the server refused the handshake");
}

#ifdef WRITE_AS_RECEIVED
// The media not written yet, and where in the file it goes.
static char held[256 << 10];
static size_t held_size = 0;
static size_t written = 0;
static int out = -1;

static void media_begin(const char* output, int64_t total) {
    (void)total;
    out = open(output, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (out < 0)
        die("cannot create the output file");
}

static void media_flush(void) {
    for (size_t at = 0; at < held_size;) {
        const ssize_t put = pwrite(out, held + at, held_size - at, (off_t)(written + at));
        if (put <= 0)
            die("cannot write the output file");
        at += (size_t)put;
    }
    written += held_size;
    held_size = 0;
}

// Takes `size` media bytes: from `from`, or read from the connection where it is NULL.
static void media_take(const char* from, size_t size) {
    while (size > 0) {
        if (held_size == sizeof held)
            media_flush();
        const size_t part = size < sizeof held - held_size ? size : sizeof held - held_size;
        if (from) {
            memcpy(held + held_size, from, part);
            from += part;
        } else {
            read_exact(held + held_size, part);
        }
        held_size += part;
        size -= part;
    }
}

static void media_end(void) {
    media_flush();
    if (close(out) != 0)
        die("cannot write the output file");
}
#else
static char* buffer = NULL;
static size_t held_size = 0;
static const char* output_name = NULL;

static void media_begin(const char* output, int64_t total) {
    output_name = output;
    buffer = mmap(NULL, (size_t)total + 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS,
                  -1, 0);
    if (buffer == MAP_FAILED)
        die("out of memory");
}

// Takes `size` media bytes: from `from`, or read from the connection where it is NULL.
static void media_take(const char* from, size_t size) {
    if (from)
        memcpy(buffer + held_size, from, size);
    else
        read_exact(buffer + held_size, size);
    held_size += size;
}

static void media_end(void) {
    const int out = open(output_name, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (out < 0)
        die("cannot create the output file");
    for (size_t written = 0; written < held_size;) {
        const ssize_t put = write(out, buffer + written, held_size - written);
        if (put <= 0)
            die("cannot write the output file");
        written += (size_t)put;
    }
    if (close(out) != 0)
        die("cannot write the output file");
}
#endif

int main(int argc, char** argv) {
    if (argc != 4) {
        fprintf(stderr, "usage: raw_reader ws[s]://HOST:PORT/PATH MESSAGE OUTPUT\n");
        return 2;
    }
    const char* uri = argv[1];
    const int use_tls = strncmp(uri, "wss://", 6) == 0;
    if (!use_tls && strncmp(uri, "ws://", 5) != 0)
        die("the URI is not ws:// or wss://");
    char host[256], port[16], path[512] = "/";
    if (sscanf(uri + (use_tls ? 6 : 5), "%255[^:/]:%15[0-9]%511s", host, port, path) < 2)
        die("the URI needs HOST:PORT");

    connect_to(host, port);
    if (use_tls)
        start_tls(host);
    websocket_handshake(host, port, path);
    send_binary(argv[2], strlen(argv[2]));

    // The size reply: fields 1 and 2 are the total and the segment size.
    int final = 0;
    char reply[256];
    const uint64_t reply_size = read_frame_head(&final);
    if (reply_size >= sizeof reply || !final)
        die("size reply too long");
    read_exact(reply, reply_size);
    reply[reply_size] = '\0';
    const char* field = strchr(reply, '_');
    if (!field || !strchr(field + 1, '_'))
        die("malformed size reply");
    const int64_t total = strtoll(field + 1, NULL, 10);
    const int64_t segment = strtoll(strchr(field + 1, '_') + 1, NULL, 10);
    if (total < 0 || segment <= 0)
        die("malformed size reply");

    media_begin(argv[3], total);
    size_t size = 0;
    int64_t next = 0;
    while (next < total) {
        char request[32];
        send_binary(request, (size_t)snprintf(request, sizeof request, "%lld", (long long)next));
        int64_t segments = 0;
        for (;;) {
            const uint64_t length = read_frame_head(&final);
            if (!final)
                die("fragmented frames are not handled");
            if (length <= 1) {
                char marker;
                read_exact(&marker, length);
                break;
            }
            // The segment header is short: read a little, keep what follows the second "_".
            char head[64];
            const size_t head_size = length < sizeof head ? (size_t)length : sizeof head;
            read_exact(head, head_size);
            const char* first = memchr(head, '_', head_size);
            const char* second =
                first ? memchr(first + 1, '_', head_size - (size_t)(first + 1 - head)) : NULL;
            if (!second)
                die("segment header not within 64 bytes");
            const size_t media_in_head = head_size - (size_t)(second + 1 - head);
            const size_t rest = (size_t)length - head_size;
            if (size + media_in_head + rest > (size_t)total)
                die("more media than announced");
            media_take(second + 1, media_in_head);
            media_take(NULL, rest);
            size += media_in_head + rest;
            ++segments;
        }
        if (segments == 0)
            die("no progress");
        next += segments * segment;
    }

    // Say goodbye without waiting for the answer: every byte is here.
    send_frame(0x8, "\x03\xe8", 2);

    media_end();
    return 0;
}
