#include "fuzz_support.h"

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

// The far end of one Peer, as the feeding thread works it.
struct PeerFeed {
    int fd = -1;       // the far end; -1 while the listener's connection is awaited
    int listener = -1; // accepted on for the far end; -1 once it is had
    std::string input;
    size_t sent = 0;
    bool nearClosed = false; // finish was called: nothing more will connect
    bool done = false;       // the far end is closed and the feed forgotten
};

namespace {

// The far end becomes f's: non-blocking, its writing side shut at once when
// there is nothing to write.
void startFeed(PeerFeed *f, int fd) {
    f->fd = fd;
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    if (f->input.empty())
        shutdown(fd, SHUT_WR);
}

bool writing(const PeerFeed *f) {
    return f->sent < f->input.size();
}

// The one feeding thread and the feeds it works. Each feed writes its input
// (the far end is non-blocking, so a unit that answers before it reads
// cannot dead-lock the pair), then shuts the writing side and drains until
// the near end is closed; then closes its end. Never destroyed: its thread
// runs until the process ends.
class FeedLoop {
  public:
    static FeedLoop &get() {
        static FeedLoop *loop = new FeedLoop;
        return *loop;
    }

    void add(PeerFeed *f) {
        std::lock_guard<std::mutex> hold(lock);
        feeds.push_back(f);
        wake();
    }

    // Waits until f's far end is closed. A feed still waiting for its
    // connection gives up then unless the connection is already queued.
    void finish(PeerFeed *f) {
        std::unique_lock<std::mutex> hold(lock);
        f->nearClosed = true;
        wake();
        doneCond.wait(hold, [f] { return f->done; });
    }

  private:
    FeedLoop() {
        if (pipe2(wakeFds, O_CLOEXEC | O_NONBLOCK) != 0) {
            perror("vesk fuzz: pipe");
            abort();
        }
        // Every signal stays with the threads of the unit under test, which
        // may count on one to end a blocking call.
        sigset_t all, before;
        sigfillset(&all);
        pthread_sigmask(SIG_SETMASK, &all, &before);
        std::thread(&FeedLoop::run, this).detach();
        pthread_sigmask(SIG_SETMASK, &before, nullptr);
    }

    void wake() {
        char one = 1;
        ssize_t w = write(wakeFds[1], &one, 1);
        (void)w; // a full pipe wakes the thread all the same
    }

    // One round of a feed whose descriptor polled with revents; true once
    // it is done.
    static bool step(PeerFeed *f, short revents) {
        if (f->fd < 0) {
            bool queued = revents & POLLIN;
            if (!queued && f->nearClosed) {
                pollfd p{f->listener, POLLIN, 0};
                queued = poll(&p, 1, 0) == 1;
            }
            if (queued) {
                int fd = accept(f->listener, nullptr, nullptr);
                if (fd >= 0) {
                    f->listener = -1;
                    startFeed(f, fd);
                    return false;
                }
            }
            return f->nearClosed;
        }
        if (writing(f) && (revents & (POLLOUT | POLLERR | POLLHUP))) {
            ssize_t w =
                send(f->fd, f->input.data() + f->sent, f->input.size() - f->sent, MSG_NOSIGNAL);
            if (w > 0)
                f->sent += static_cast<size_t>(w);
            if (w < 0 && errno != EAGAIN && errno != EINTR)
                f->sent = f->input.size();
            if (!writing(f))
                shutdown(f->fd, SHUT_WR);
        }
        if (revents & (POLLIN | POLLERR | POLLHUP)) {
            char sink[65536];
            ssize_t r = read(f->fd, sink, sizeof sink);
            if (r == 0 || (r < 0 && errno != EAGAIN && errno != EINTR)) {
                close(f->fd);
                return true;
            }
        }
        return false;
    }

    void run() {
        std::vector<pollfd> polled;
        std::vector<PeerFeed *> polledFeeds;
        for (;;) {
            polled.assign(1, pollfd{wakeFds[0], POLLIN, 0});
            {
                std::lock_guard<std::mutex> hold(lock);
                polledFeeds = feeds;
            }
            // Only this thread removes feeds, and a Peer waits for its feed
            // to be done, so the copy stays valid through the round.
            for (PeerFeed *f : polledFeeds) {
                if (f->fd < 0)
                    polled.push_back(pollfd{f->listener, POLLIN, 0});
                else
                    polled.push_back(
                        pollfd{f->fd, static_cast<short>(POLLIN | (writing(f) ? POLLOUT : 0)), 0});
            }
            if (poll(polled.data(), polled.size(), -1) < 0 && errno != EINTR) {
                perror("vesk fuzz: poll");
                abort();
            }
            char drained[64];
            while (read(wakeFds[0], drained, sizeof drained) > 0) {
            }
            std::lock_guard<std::mutex> hold(lock);
            bool anyDone = false;
            for (size_t i = 0; i < polledFeeds.size(); ++i) {
                PeerFeed *f = polledFeeds[i];
                if (step(f, polled[i + 1].revents)) {
                    f->done = true;
                    feeds.erase(std::find(feeds.begin(), feeds.end(), f));
                    anyDone = true;
                }
            }
            if (anyDone)
                doneCond.notify_all();
        }
    }

    std::mutex lock;
    std::condition_variable doneCond;
    std::vector<PeerFeed *> feeds;
    int wakeFds[2] = {-1, -1};
};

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

Peer::Peer(std::string_view input) : feed(new PeerFeed) {
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) {
        perror("vesk fuzz: socketpair");
        abort();
    }
    nearFd = fds[0];
    feed->input = input;
    startFeed(feed, fds[1]);
    FeedLoop::get().add(feed);
}

Peer::Peer(int listener, std::string_view input) : feed(new PeerFeed) {
    feed->listener = listener;
    feed->input = input;
    FeedLoop::get().add(feed);
}

void Peer::finish() {
    if (nearFd >= 0) {
        close(nearFd);
        nearFd = -1;
    }
    if (feed) {
        FeedLoop::get().finish(feed);
        delete feed;
        feed = nullptr;
    }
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
