// The entry of vsk_tevsrv: start-up in its order, from the listener's record
// cursor to the detached listener.
#include "sqlsrv.h"

#include "autolog.h"
#include "errstdou.h"
#include "replies.h"
#include "sqlcursor.h"
#include "strfile.h"
#include "symbol.h"
#include "tevtcp.h"

#include <cerrno>
#include <cstdlib>
#include <unistd.h>

int main(int argc, char **argv) {
    listener_cursor = static_cast<SqlCursor *>(emalloc(int(sizeof(SqlCursor))));
    // -1 lies outside the numbers 1 to 5 that LocDbInit accepts, so this cursor cannot pass for an
    // entry of the cursor table.
    listener_cursor->CU = -1;
    if (getenv("DBX_SRV") != nullptr)
        wait_for_debugger(&dbx_wait_srv);
    int port_base = 0;
    parse_options(argc, argv, &port_base);
    // For any type but 4, both setuserid must succeed and the real user id must be 0, checked
    // before a socket is opened.
    if (rdbms_type != 4) {
        if (setuserid(0, 0, 0) != 0 || getuid() != 0)
            execerror(SQLSRV_TITLE, strfile_fmt(133, "%d"), errno);
    }
    int cv_port = get_cv_portnum(port_base);
    int om_port = service_port(rdbms_type);
    trace_log(1, "corvane port %d, portnum %d\n", cv_port, port_base);
    trace_log(1, "omra port %d\n", om_port);
    // Opened before the detach and the fork, so the child that runs the listener loop inherits
    // both sockets.
    cv_sockfd = OpenSocket(cv_port);
    om_sockfd = OpenSocket(om_port);
    trace_log(1, "cv_socket is opend, cv_sockfd: %d\n", cv_sockfd);
    trace_log(1, "om_socket is opend, om_sockfd: %d\n", om_sockfd);
    load_descr_names();
    if (detach_daemon() != -1)
        report_message(SQLSRV_TITLE, "%s", strfile_msg(15));
    pid_t pid = fork();
    if (pid < 0)
        execerror(SQLSRV_TITLE, strfile_fmt(153, "%d"), errno);
    // Only the child goes on.
    if (pid > 0)
        exit(0);
    listener_loop();
}
