// veskd: the SQL engine server. It reads no options; VESK_HOME and
// VANDREL_DEBUG are its only inputs.
#include "server.h"

int main(int argc, char **argv) {
    startServer(argc, argv);
    serveForever();
}
