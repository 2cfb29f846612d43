// A name service of a test's own for code that looks names up through the system (libcurl's
// resolver): a thread of the test sees a hosts file of the test's making at /etc/hosts, and a
// resolver configuration that asks nothing beyond loopback, in a mount namespace of its own (the
// rest of the process, and the system, keep theirs). The hosts file may also be a pipe that
// holds every look-up until the test releases it: a name service that never answers. The
// thread may also be put on a machine with no connection: a network of its own with loopback
// only, where every other address has no route.
#pragma once

#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace prototest {

class OwnNames {
public:
    // The names and their addresses, in the order the file gives them.
    static OwnNames Knowing(const std::map<std::string, std::vector<std::string>>& names) {
        OwnNames own(false);
        own.Know(names);
        return own;
    }
    // The same names on a machine with no connection: the thread has loopback and nothing else
    // (a network namespace of its own), so any other address, the name server's included, has
    // no route.
    static OwnNames KnowingWithoutNetwork(const std::map<std::string, std::vector<std::string>>& names) {
        OwnNames own = Knowing(names);
        own.m_offline = true;
        return own;
    }
    // A name service that answers no look-up until Release.
    static OwnNames Hanging() { return OwnNames(true); }
    OwnNames(OwnNames&& other) noexcept
        : m_dir(std::move(other.m_dir)), m_hosts(std::move(other.m_hosts)), m_resolv(std::move(other.m_resolv)),
          m_hanging(other.m_hanging), m_offline(other.m_offline), m_why(std::move(other.m_why)) {
        other.m_dir.clear();
    }
    OwnNames(const OwnNames&) = delete;
    OwnNames& operator=(const OwnNames&) = delete;
    ~OwnNames() {
        if (m_dir.empty()) return;
        if (m_hanging) Release();
        unlink(m_hosts.c_str());
        unlink(m_resolv.c_str());
        rmdir(m_dir.c_str());
    }

    // Runs body on a thread that sees these names (and everything it starts sees them too).
    // False, with Why(), when this system lets no thread have names of its own (making a mount
    // namespace needs CAP_SYS_ADMIN); body has not run then.
    bool Run(const std::function<void()>& body) {
        bool ran = false;
        std::thread t([&] {
            if (!Enter()) return;
            ran = true;
            body();
        });
        t.join();
        return ran;
    }
    const std::string& Why() const { return m_why; }

    // From now on the names known are these (a name service whose answers change while a test
    // runs); for Knowing only.
    void Know(const std::map<std::string, std::vector<std::string>>& names) const {
        std::string text;
        for (const auto& [name, addresses] : names)
            for (const std::string& a : addresses) text += a + " " + name + "\n";
        Write(m_hosts, text);
    }

    // Hanging names: the look-ups waiting end, finding no name.
    void Release() const {
        // Opening for writing without waiting succeeds only while a reader waits in its open,
        // which this ends; the system takes no pipe for a hosts file and answers nothing.
        const int fd = open(m_hosts.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd >= 0) close(fd);
    }

private:
    explicit OwnNames(bool hanging) : m_hanging(hanging) {
        char tmpl[] = "/tmp/qvnamesXXXXXX";
        if (!mkdtemp(tmpl)) return;
        m_dir = tmpl;
        m_hosts = m_dir + "/hosts";
        m_resolv = m_dir + "/resolv.conf";
        if (hanging) mkfifo(m_hosts.c_str(), 0600);
        // A name the hosts file does not know is asked of loopback only, once, briefly.
        Write(m_resolv, "nameserver 127.0.0.1\noptions timeout:1 attempts:1\n");
    }
    static void Write(const std::string& path, const std::string& text) {
        if (FILE* f = fopen(path.c_str(), "w")) {
            fputs(text.c_str(), f);
            fclose(f);
        }
    }
    bool Enter() {
        auto fail = [this](const char* step) {
            m_why = std::string(step) + ": " + strerror(errno) + " (a namespace of its own needs CAP_SYS_ADMIN)";
            return false;
        };
        if (m_dir.empty()) return fail("mkdtemp");
        if (unshare(CLONE_NEWNS) != 0) return fail("unshare(CLONE_NEWNS)");
        // Nothing mounted here goes back to the system's namespace.
        if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return fail("making / private");
        if (mount(m_hosts.c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr) != 0) return fail("binding /etc/hosts");
        if (mount(m_resolv.c_str(), "/etc/resolv.conf", nullptr, MS_BIND, nullptr) != 0)
            return fail("binding /etc/resolv.conf");
        if (m_offline) {
            if (unshare(CLONE_NEWNET) != 0) return fail("unshare(CLONE_NEWNET)");
            // A new network has loopback only, and down.
            const int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
            if (s < 0) return fail("socket");
            struct ifreq lo {};
            strncpy(lo.ifr_name, "lo", IFNAMSIZ - 1);
            bool up = ioctl(s, SIOCGIFFLAGS, &lo) == 0;
            lo.ifr_flags = static_cast<short>(lo.ifr_flags | IFF_UP);
            up = up && ioctl(s, SIOCSIFFLAGS, &lo) == 0;
            close(s);
            if (!up) return fail("bringing loopback up");
        }
        return true;
    }

    std::string m_dir, m_hosts, m_resolv;
    bool m_hanging = false;
    bool m_offline = false;
    std::string m_why;
};

}  // namespace prototest
