// Framing of the engine protocol: a 4-byte little-endian length, then that
// many bytes of text. Shared by veskd and libvesk; each program has one
// packet buffer for all its connections.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr int MAX_PACKET_LEN = 32768;
constexpr int PROTOCOL_VERSION = 4;
constexpr const char *SERVER_VERSION = "1.0.5";
constexpr int ENGINE_PORT = 1112;
constexpr const char *ENGINE_SOCKET_PATH = "/dev/vesk";

constexpr int REPLY_ERROR = -1;
constexpr int REPLY_OK = 1;
constexpr int REPLY_END = -100;

enum {
    CMD_QUIT = 1,
    CMD_INIT_DB = 2,
    CMD_QUERY = 3,
    CMD_DB_LIST = 4,
    CMD_TABLE_LIST = 5,
    CMD_FIELD_LIST = 6,
    CMD_CREATE_DB = 7,
    CMD_DROP_DB = 8,
    CMD_RELOAD_ACL = 9,
    CMD_SHUTDOWN = 10,
};

// The text part of the program's one packet buffer (MAX_PACKET_LEN bytes and
// a terminating NUL); null until initPacketBuf.
extern char *packetBuf;

void putInt32LE(unsigned char *dst, int32_t value);
int32_t getInt32LE(const unsigned char *src);

void initPacketBuf();

// Sends the NUL-terminated text in packetBuf as one packet. -1 when a write
// fails, else the number of text bytes.
int sendPacket(int sock);

// Sends n bytes of whole packets (headers included): through the program's
// sender when it has one, else in as many blocking writes as it takes. -1
// when a write fails (the fail hook has been told), else 0.
int sendBytes(int sock, const unsigned char *bytes, size_t n);

// A program that must never block on a reader (veskd) sends through its own
// sender, which takes the bytes or fails like sendBytes.
using PacketSender = int (*)(int sock, const unsigned char *bytes, size_t n);
void setPacketSender(PacketSender sender);

// Reads one packet into packetBuf and NUL-terminates it. Returns n (0 for an
// empty packet, n itself when the header is negative) or -1 when the stream
// ends or fails early or n exceeds MAX_PACKET_LEN.
int recvPacket(int sock);

// Formats printf-style into packetBuf, never past MAX_PACKET_LEN. Returns the
// text length, or -1 when the text did not fit (packetBuf then holds it cut).
int packetFormat(const char *format, ...) __attribute__((format(printf, 1, 2)));

// Called with the socket and errno when a write of sendPacket fails, so the
// owner of the connection can drop it (a broken pipe never raises SIGPIPE).
using PacketFailHook = void (*)(int sock, int err);
void setPacketFailHook(PacketFailHook hook);
