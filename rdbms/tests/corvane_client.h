// The client side of the element protocol for tests: request messages out,
// replies decoded into a compact text such as [-1,0,"SYNCRONIZED"]
// (numbers, "strings", null, bin(n), [arrays]).
#pragma once

#include "coding_be.h"
#include "daemon.h"
#include "tup.h"

#include <optional>
#include <poll.h>
#include <span>
#include <string>
#include <sys/socket.h>
#include <vector>

namespace corvanetest {

inline std::span<const unsigned char> bytes(const std::string &b) {
    return {reinterpret_cast<const unsigned char *>(b.data()), b.size()};
}

inline std::string word(int32_t v) {
    unsigned char b[4];
    put_be32(b, 0, v);
    return std::string(reinterpret_cast<char *>(b), 4);
}

// One request message of string elements, each sent with its NUL.
inline std::string request(const std::vector<std::string> &elements) {
    std::string m = word(0) + word(0) + word(int32_t(elements.size()));
    for (const std::string &e : elements)
        m += word(TUP_STRING) + word(int32_t(e.size() + 1)) + e + std::string(1, '\0');
    return m;
}

// Decodes one element at pos; nullopt when the bytes end first.
inline std::optional<std::string> element(const std::string &b, size_t &pos, int depth = 0) {
    auto take = [&](int32_t &v) {
        if (pos + 4 > b.size())
            return false;
        v = get_be32(bytes(b), pos);
        pos += 4;
        return true;
    };
    int32_t type = 0, v = 0;
    if (depth > 8 || !take(type))
        return std::nullopt;
    switch (type) {
    case TUP_NULL:
        return "null";
    case TUP_NUMBER:
        if (!take(v))
            return std::nullopt;
        return std::to_string(v);
    case TUP_STRING:
    case TUP_BINARY: {
        if (!take(v) || v < 0 || pos + size_t(v) > b.size())
            return std::nullopt;
        std::string data = b.substr(pos, size_t(v));
        pos += size_t(v);
        if (type == TUP_BINARY)
            return "bin(" + data + ")";
        if (!data.empty() && data.back() == '\0')
            data.pop_back();
        else
            data += "<no NUL>";
        return "\"" + data + "\"";
    }
    case TUP_ARRAY: {
        if (!take(v) || v < 0)
            return std::nullopt;
        std::string out = "[";
        for (int32_t i = 0; i < v; i++) {
            auto e = element(b, pos, depth + 1);
            if (!e)
                return std::nullopt;
            out += (i ? "," : "") + *e;
        }
        return out + "]";
    }
    default:
        return "type" + std::to_string(type);
    }
}

// Decodes one reply (message type 0, then one element) at pos.
inline std::optional<std::string> reply(const std::string &b, size_t &pos) {
    size_t p = pos;
    if (p + 4 > b.size() || get_be32(bytes(b), p) != 0)
        return std::nullopt;
    p += 4;
    auto e = element(b, p);
    if (e)
        pos = p;
    return e;
}

// Every reply in b, in order; what cannot be decoded is left out.
inline std::vector<std::string> replies(const std::string &b, size_t pos = 0) {
    std::vector<std::string> out;
    while (auto r = reply(b, pos))
        out.push_back(*r);
    return out;
}

// A socket with a read-ahead, so that replies can be read one at a time.
struct Peer {
    int fd = -1;
    std::string in;
    size_t pos = 0;

    bool fill(int timeout_ms) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, timeout_ms) <= 0)
            return false;
        char buf[65536];
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n <= 0)
            return false;
        in.append(buf, size_t(n));
        return true;
    }
    // The next reply; "" when none came within the time or the peer closed.
    std::string next(int timeout_ms = 5000) {
        for (;;) {
            if (auto r = reply(in, pos))
                return *r;
            if (!fill(timeout_ms))
                return "";
        }
    }
    // n raw bytes (send_blob acknowledgements).
    std::string raw(size_t n, int timeout_ms = 5000) {
        while (in.size() - pos < n)
            if (!fill(timeout_ms))
                return "";
        std::string r = in.substr(pos, n);
        pos += n;
        return r;
    }
    bool send(const std::string &bytes) const { return vesktest::send_all(fd, bytes); }
};

} // namespace corvanetest
