// What the server loop shares with the units it calls.
#pragma once

#include <netinet/in.h>
#include <sys/select.h>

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
extern int clientCount;

// Remembers the client being served, so that a failed write drops that one
// connection once its command is done.
void setPipeClient(int sock, fd_set *set);
