// One connection of veskd: its table entry and what the loop keeps for it
// while its peer's name is looked up, its handshake and requests arrive,
// and its answers wait for their reader. Nothing here waits: a socket that
// takes no more leaves the rest of an answer parked for the loop to send.
#pragma once

#include <cstddef>
#include <netinet/in.h>
#include <string>
#include <sys/types.h>

constexpr int MAX_CLIENTS = 24;
constexpr int CLIENT_TABLE_SIZE = 100;
// How long a started packet, or the handshake of a new connection, may take.
constexpr int CLIENT_READ_SECONDS = 10;

struct ClientEntry {
    char *dbName;   // selected database, or null
    char *hostName; // reverse-resolved TCP peer name; null on the UNIX socket
    char *userName; // from the handshake (the peer's passwd name on the UNIX socket)
    int accessBits;
    sockaddr_in localAddr;
    sockaddr_in peerAddr;
    int isUnix;   // connected over the UNIX-domain socket
    long peerUid; // SO_PEERCRED uid on the UNIX socket, -1 otherwise
};

extern ClientEntry clientTable[CLIENT_TABLE_SIZE];

// What a client's parked answers may hold in memory; the rest waits in a
// file of the engine's private temporary folder.
constexpr size_t PARK_MEMORY_BOUND = 1 << 20;
// A reader that takes no byte of its parked answer for this long is gone.
constexpr int PARK_IDLE_SECONDS = 10;

enum ClientState { CLIENT_FREE, CLIENT_LOOKING_UP, CLIENT_AWAITING_HANDSHAKE, CLIENT_SERVED };

// The bytes of a client's answers its socket has not taken yet, in order:
// the head in memory, then, once memory is full, an unnamed file.
struct ParkedAnswer {
    std::string head;
    size_t headAt = 0; // bytes of head already sent
    int spillFd = -1;
    off_t spillRead = 0;  // bytes of the file already moved to head
    off_t spillWrite = 0; // the file's length
    bool empty() const { return headAt == head.size() && spillRead == spillWrite; }
};

struct Client {
    ClientState state = CLIENT_FREE;
    double due = 0; // monotonic seconds: the lookup, the handshake or a started request runs out
    unsigned lookupTag = 0;
    std::string bytes; // the handshake or the request so far, header first
    ParkedAnswer parked;
    double idleSince = 0; // when its reader last took a parked byte; 0 until the loop saw it parked
    long unread = 0;      // what its reader had not taken then
    bool broken = false;  // a write failed: the client is dropped once its command is done
};

extern Client clients[CLIENT_TABLE_SIZE];

// Frees the entry's texts and clears it.
void releaseEntry(int fd);
// Back to a free client, its parked answer discarded; the entry is kept.
void resetClient(int fd);

// Takes what has arrived of one packet into bytes (header first), never
// past the packet's end. 1 when it is whole, 0 when more must come, -1 when
// the stream ended or failed or the header is no length of 1 to
// MAX_PACKET_LEN (what the blocking packet reader would refuse).
int gatherPacket(int fd, std::string &bytes);
// bytes hold one whole packet, as gatherPacket leaves it.
bool packetWhole(const std::string &bytes);

// veskd's packet sender: sends what the client's socket takes at once and
// parks the rest behind what is parked already. -1 (and the client marked
// broken) when a write fails or the rest cannot be parked.
int clientSend(int sock, const unsigned char *bytes, size_t n);

// The loop's turn at a parked answer: notes whether its reader took bytes
// since the last turn and, when writable, sends what the socket takes. -1
// when a write failed (the reader is gone).
int serveParked(int fd, double now, bool writable);
// Forgets the parked answer (its file included).
void discardParked(int fd);
// Async-signal-safe: removes the temporary folder of parked answers once
// it holds none.
void removeParkFolder();

// A descriptor the engine keeps for itself, moved above every client's
// number, so clients keep the numbers they always had; fd itself when that
// cannot be done.
int keepAboveClients(int fd);
