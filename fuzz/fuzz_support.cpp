#include "fuzz_support.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Writes input (the far end is non-blocking, so a unit that answers before
// it reads cannot dead-lock the pair), then shuts the writing side and
// drains until the near end is closed; then closes fd.
void feed(int fd, std::string input) {
    struct Closer {
        int fd;
        ~Closer() { close(fd); }
    } closer{fd};
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    size_t sent = 0;
    bool writing = true;
    if (input.empty()) {
        shutdown(fd, SHUT_WR);
        writing = false;
    }
    char sink[65536];
    for (;;) {
        pollfd p{fd, static_cast<short>(POLLIN | (writing ? POLLOUT : 0)), 0};
        if (poll(&p, 1, -1) < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        if (writing && (p.revents & (POLLOUT | POLLERR | POLLHUP))) {
            ssize_t w = send(fd, input.data() + sent, input.size() - sent, MSG_NOSIGNAL);
            if (w > 0)
                sent += static_cast<size_t>(w);
            if (w < 0 && errno != EAGAIN && errno != EINTR)
                sent = input.size();
            if (sent == input.size()) {
                shutdown(fd, SHUT_WR);
                writing = false;
            }
        }
        if (p.revents & (POLLIN | POLLERR | POLLHUP)) {
            ssize_t r = read(fd, sink, sizeof sink);
            if (r == 0 || (r < 0 && errno != EAGAIN && errno != EINTR))
                return;
        }
    }
}

std::string makeScratch() {
    const char *tmp = getenv("TMPDIR");
    std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/vesk-fuzz.XXXXXX";
    if (!mkdtemp(tmpl.data())) {
        perror("vesk fuzz: scratch directory");
        abort();
    }
    return tmpl;
}

} // namespace

Peer::Peer(std::string_view input) {
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) {
        perror("vesk fuzz: socketpair");
        abort();
    }
    nearFd = fds[0];
    worker = std::thread(feed, fds[1], std::string(input));
}

Peer::Peer(int listener, std::string_view input) {
    worker = std::thread(
        [listener](std::string bytes) {
            int fd = accept(listener, nullptr, nullptr);
            if (fd >= 0)
                feed(fd, std::move(bytes));
        },
        std::string(input));
}

void Peer::finish() {
    if (nearFd >= 0) {
        close(nearFd);
        nearFd = -1;
    }
    if (worker.joinable())
        worker.join();
}

Peer::~Peer() {
    finish();
}

const std::string &scratchDir() {
    // Never destroyed: the exit handler that removes it runs after the
    // destructors of the statics made before it was registered.
    static const std::string *dir = [] {
        auto *d = new std::string(makeScratch());
        atexit([] { removeTree(scratchDir()); });
        return d;
    }();
    return *dir;
}

void removeTree(const std::string &path) {
    struct stat st;
    if (lstat(path.c_str(), &st) != 0)
        return;
    if (S_ISDIR(st.st_mode)) {
        if (DIR *d = opendir(path.c_str())) {
            while (dirent *e = readdir(d)) {
                if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0)
                    continue;
                removeTree(path + "/" + e->d_name);
            }
            closedir(d);
        }
        rmdir(path.c_str());
    } else {
        unlink(path.c_str());
    }
}

void copyTree(const std::string &from, const std::string &to) {
    mkdir(to.c_str(), 0700);
    DIR *d = opendir(from.c_str());
    if (!d)
        return;
    while (dirent *e = readdir(d)) {
        if (e->d_name[0] == '.')
            continue;
        std::string src = from + "/" + e->d_name;
        std::string dst = to + "/" + e->d_name;
        struct stat st;
        if (lstat(src.c_str(), &st) != 0)
            continue;
        if (S_ISDIR(st.st_mode)) {
            copyTree(src, dst);
            continue;
        }
        std::string bytes;
        int fd = open(src.c_str(), O_RDONLY);
        if (fd < 0)
            continue;
        char buf[8192];
        for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;)
            bytes.append(buf, static_cast<size_t>(n));
        close(fd);
        writeFile(dst, bytes);
    }
    closedir(d);
}

bool writeFile(const std::string &path, std::string_view bytes) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0)
        return false;
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t w = write(fd, bytes.data() + done, bytes.size() - done);
        if (w <= 0)
            break;
        done += static_cast<size_t>(w);
    }
    close(fd);
    return done == bytes.size();
}

std::vector<std::string_view> splitInput(const uint8_t *data, size_t size, std::string_view sep) {
    std::string_view all(reinterpret_cast<const char *>(data), size);
    std::vector<std::string_view> parts;
    for (;;) {
        size_t at = all.find(sep);
        if (at == std::string_view::npos)
            break;
        parts.push_back(all.substr(0, at));
        all.remove_prefix(at + sep.size());
    }
    parts.push_back(all);
    return parts;
}

void ignoreSigpipe() {
    signal(SIGPIPE, SIG_IGN);
}
