// The virtual camera's thread on an input the test feeds: raw pictures written into a
// pipe, each with its own brightness, so that every handed-on picture can be told apart.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <pthread.h>
#include <mutex>
#include <string>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern "C" {
#include <libavutil/frame.h>
}

#include "LogCapture.h"
#include "VirtualCamera.h"
#include "WaitFor.h"

namespace {

constexpr int kW = 64, kH = 48;

class CountingCamera : public CVirtualCamera {
public:
    using CVirtualCamera::CVirtualCamera;
    std::vector<int> Seen() {
        std::lock_guard<std::mutex> lk(m_mutex);
        return m_seen;
    }

protected:
    void DeliverPicture(int, const AVFrame* frame) override {
        std::lock_guard<std::mutex> lk(m_mutex);
        m_seen.push_back(frame->data[0][0]);
    }

private:
    std::mutex m_mutex;
    std::vector<int> m_seen;
};

// A named pipe the camera reads as raw 64 x 48 YUV 4:2:0 pictures.
class PipeSource {
public:
    PipeSource() {
        char tmpl[] = "/tmp/qvvcamXXXXXX";
        if (!mkdtemp(tmpl)) return;
        m_dir = tmpl;
        m_path = m_dir + "/frames";
        if (mkfifo(m_path.c_str(), 0600) != 0) return;
        // Held open for reading and writing, so that neither side's open waits for the other.
        m_fd = open(m_path.c_str(), O_RDWR);
    }
    ~PipeSource() {
        if (m_fd >= 0) close(m_fd);
        unlink(m_path.c_str());
        rmdir(m_dir.c_str());
    }
    bool Ok() const { return m_fd >= 0; }
    const std::string& Path() const { return m_path; }
    // One picture whose every luma byte is `value`.
    bool Write(int value) {
        std::vector<uint8_t> pic(kW * kH * 3 / 2, 128);
        std::fill(pic.begin(), pic.begin() + kW * kH, static_cast<uint8_t>(value));
        return write(m_fd, pic.data(), pic.size()) == static_cast<ssize_t>(pic.size());
    }
    // No more pictures: the reader gets the rest, then the end, and never waits again.
    void Finish() {
        if (m_fd >= 0) close(m_fd);
        m_fd = -1;
    }

private:
    std::string m_dir, m_path;
    int m_fd = -1;
};

// Whether the thread of that name waits inside that system call (SYS_read, SYS_futex, ...).
bool ThreadWaitsIn(const std::string& name, long syscallNumber) {
    DIR* d = opendir("/proc/self/task");
    if (!d) return false;
    bool found = false;
    while (dirent* e = readdir(d)) {
        std::string task = std::string("/proc/self/task/") + e->d_name;
        std::ifstream comm(task + "/comm"), syscall(task + "/syscall");
        std::string c, number;
        if (std::getline(comm, c) && c == name && (syscall >> number) && number == std::to_string(syscallNumber))
            found = true;
    }
    closedir(d);
    return found;
}

// Opens the camera on the pipe with one picture in it (the open reads it), and waits until
// the thread has read it too, while the push is off.
void OpenOnPipe(CountingCamera& cam, PipeSource& src) {
    cam.SetSource("rawvideo", src.Path().c_str(), kW, kH);
    ASSERT_TRUE(src.Write(0));
    EXPECT_EQ(cam.InitVirtualCamera(), 1);
    ASSERT_TRUE(cam.IsOpen());
    ASSERT_TRUE(WaitFor([&] { return cam.IsVirtualCameraData(); }));
}

}  // namespace

TEST(VirtualCamera, FrameStepOfTheFrameRate) {
    struct Case {
        int rate, step;
    } cases[] = {{30, 1}, {15, 2}, {10, 3}, {16, 1}, {29, 1}, {20, 1}, {7, 4}, {1, 30}, {60, 1}, {0, 1}, {-3, 1}};
    for (const Case& c : cases) EXPECT_EQ(VirtualCameraFrameStep(c.rate), c.step) << c.rate;
}

// Pictures read while the push is off are neither decoded nor counted; once it is on, every
// step-th decoded picture is handed on.
TEST(VirtualCamera, HandsOnEveryStepthPictureWhilePushing) {
    struct Case {
        int rate;
        std::vector<int> handed;
    } cases[] = {
        {30, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}},
        {15, {2, 4, 6, 8, 10, 12}},
        {10, {3, 6, 9, 12}},
        {20, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.rate);
        PipeSource src;
        ASSERT_TRUE(src.Ok());
        CountingCamera cam(nullptr, c.rate);
        OpenOnPipe(cam, src);
        cam.SetPushVirtualCamera();
        for (int v = 1; v <= 12; ++v) ASSERT_TRUE(src.Write(v));
        EXPECT_TRUE(WaitFor([&] { return cam.Seen().size() >= c.handed.size(); }));
        // The push off again: later pictures stay with the camera.
        cam.ClearPushVirtualCamera();
        ASSERT_TRUE(src.Write(30));
        ASSERT_TRUE(src.Write(31));
        ASSERT_TRUE(src.Write(32));
        src.Finish();
        cam.CloseVirtualCamera();
        EXPECT_EQ(cam.Seen(), c.handed);
        EXPECT_FALSE(cam.IsOpen());
        EXPECT_FALSE(cam.IsPushing());
    }
}

// A close while the thread waits inside a read ends it when the read returns, without
// decoding or handing on that picture and without marking data for the closed camera.
TEST(VirtualCamera, CloseDuringAReadEndsTheThread) {
    PipeSource src;
    ASSERT_TRUE(src.Ok());
    CountingCamera cam(nullptr, 30);
    OpenOnPipe(cam, src);
    cam.SetPushVirtualCamera();
    ASSERT_TRUE(src.Write(1));
    ASSERT_TRUE(WaitFor([&] { return cam.Seen().size() == 1; }));
    ASSERT_TRUE(WaitFor([&] { return ThreadWaitsIn("VideoCaptureThr", SYS_read); }));
    std::atomic<bool> closed{false};
    std::thread closer([&] {
        pthread_setname_np(pthread_self(), "CameraCloser");
        cam.CloseVirtualCamera();
        closed = true;
    });
    ASSERT_TRUE(WaitFor([&] { return !cam.IsPushing(); }));
    // The closer has come to wait for the thread, which is still in its read.
    ASSERT_TRUE(WaitFor([&] { return ThreadWaitsIn("CameraCloser", SYS_futex); }));
    EXPECT_TRUE(ThreadWaitsIn("VideoCaptureThr", SYS_read));
    EXPECT_FALSE(closed.load()) << "the close waits for the read";
    ASSERT_TRUE(src.Write(2));
    EXPECT_TRUE(WaitFor([&] { return closed.load(); }));
    closer.join();
    EXPECT_EQ(cam.Seen(), std::vector<int>{1});
    EXPECT_FALSE(cam.IsVirtualCameraData());
    EXPECT_FALSE(cam.IsOpen());
}

// Opening an open camera closes it first: one thread, on the new input.
TEST(VirtualCamera, ReopenClosesTheOpenCamera) {
    PipeSource first, second;
    ASSERT_TRUE(first.Ok() && second.Ok());
    CountingCamera cam(nullptr, 30);
    OpenOnPipe(cam, first);
    ASSERT_TRUE(first.Write(5));
    first.Finish();
    OpenOnPipe(cam, second);
    cam.SetPushVirtualCamera();
    ASSERT_TRUE(second.Write(9));
    EXPECT_TRUE(WaitFor([&] { return !cam.Seen().empty(); }));
    second.Finish();
    cam.CloseVirtualCamera();
    EXPECT_EQ(cam.Seen(), std::vector<int>{9});
}

// A failed open is logged and leaves the camera closed, without data, so that sharing takes
// the desktop grabber; a close after it does nothing.
TEST(VirtualCamera, FailedOpenLeavesTheCameraClosed) {
    struct Case {
        const char* what;
        const char* format;
        const char* url;  // null: the default source on $DISPLAY
        const char* display;  // null: DISPLAY unset
        const char* log;
    } cases[] = {
        {"no display", nullptr, nullptr, nullptr, "avformat_open_input failed return:"},
        {"bad display", nullptr, nullptr, ":9876", "avformat_open_input failed return:"},
        {"bad display by name", "x11grab", ":9875", ":9875", "avformat_open_input failed return:"},
        {"no such input", "nosuchgrab", "", ":0", "Cannot found nosuchgrab support!"},
    };
    const char* saved = getenv("DISPLAY");
    std::string savedDisplay = saved ? saved : "";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.display)
            setenv("DISPLAY", c.display, 1);
        else
            unsetenv("DISPLAY");
        LogCapture log;
        CountingCamera cam;
        if (c.format) cam.SetSource(c.format, c.url, 320, 240);
        EXPECT_EQ(cam.InitVirtualCamera(), 1);
        EXPECT_FALSE(cam.IsOpen());
        EXPECT_FALSE(cam.IsVirtualCameraData());
        EXPECT_TRUE(log.Contains(c.log));
        EXPECT_FALSE(log.Contains("Init virtual camera capture success!"));
        cam.CloseVirtualCamera();
        EXPECT_FALSE(cam.IsOpen());
    }
    if (saved)
        setenv("DISPLAY", savedDisplay.c_str(), 1);
    else
        unsetenv("DISPLAY");
}
