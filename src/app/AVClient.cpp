#include "AVClient.h"

#include "AVClientDlg.h"

#include <QApplication>
#include <QLibraryInfo>
#include <QLocale>
#include <QTranslator>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>

#include "BorderlessDlg.h"
#include "MsgDlg.h"
#include "QvCommon.h"
#include "QvIniFile.h"
#include "QvProcess.h"
#include "QvScreenInput.h"
#include "log4z.h"

const char* const kAppClassName = "辅流发送客户端";

namespace {

constexpr int kEndGraceMs = 1000;

std::string InstanceLockName() { return std::string("MediaPro_") + kAppClassName; }

// In the user's runtime directory; without one, in /tmp under a name of this user's, so no
// other user's file stands in the way.
std::string InstanceLockPath() {
    const char* runtime = getenv("XDG_RUNTIME_DIR");
    if (runtime && *runtime) return QvRuntimeDir() + "/" + InstanceLockName();
    return QvRuntimeDir() + "/" + InstanceLockName() + "." + std::to_string(getuid());
}

std::string OwnExeName() { return QvFileNameOfPath(QvProcessExePath(getpid())); }

// What the user is told when the lock cannot be had: the program runs already only when
// the holder is a live process of this program; else what stands in the way.
std::string LockRefusal(const std::string& path, int error, pid_t holder) {
    if (error != EWOULDBLOCK) return "无法使用实例锁文件 " + path + "：" + strerror(error) + "。";
    const std::string own = OwnExeName();
    if (holder > 0 && !own.empty() && QvFileNameOfPath(QvProcessExePath(holder)) == own)
        return "晴岚远帆投屏已在运行（进程 " + std::to_string(holder) + "），且无法结束它。";
    if (holder > 0)
        return "无法取得实例锁文件 " + path + "：它由另一个程序的进程 " + std::to_string(holder) + " 持有。";
    return "无法取得实例锁文件 " + path + "：它由另一个进程持有。";
}

}  // namespace

pid_t FindOtherProcessByExeName(const char* exeName) { return QvFindProcessByExeName(exeName); }

// Ends the process that holds the instance lock when it runs this program; whatever process
// the lock file names is not trusted with that.
int KillOtherInstanceProcess() {
    const std::string name = OwnExeName();
    const std::string path = InstanceLockPath();
    const pid_t holder = QvLockFileHolder(path.c_str());
    return holder != 0 && QvEndProcess(holder, name.c_str(), kEndGraceMs, path.c_str()) ? 1 : 0;
}

void BringWindowToFront(QWidget* window) { QvBringToFront(window); }

namespace {
void ChangeDirTo(const std::string& dir) {
    if (!dir.empty() && chdir(dir.c_str()) != 0) LOGW("chdir to %s failed, error:%d", dir.c_str(), errno);
}
}  // namespace

void SetCurrentDirToExeDir() {
    char dir[260] = {0};
    ChangeDirTo(QvGetModuleDir(dir));
}

CAVClientApp::CAVClientApp(int& argc, char** argv) : CAVClientApp(argc, argv, QvSelfExePath()) {}

CAVClientApp::CAVClientApp(int& argc, char** argv, std::string exePath)
    : m_argc(argc), m_argv(argv), m_exePath(std::move(exePath)), m_pApp(nullptr), m_pTranslator(nullptr),
      m_hAppEvent(-1) {}

CAVClientApp::~CAVClientApp() {
    RemoveTranslator();
    delete m_pApp;
    QvUnlockFile(m_hAppEvent);
}

int CAVClientApp::RegClassAndSingleInstanceCtrl() {
    const std::string name = InstanceLockName();
    const std::string path = InstanceLockPath();
    int error = 0;
    m_hAppEvent = QvTryLockFile(path.c_str(), &error);
    if (m_hAppEvent >= 0) {
        LOGD("CreateEvent %s OK.", name.c_str());
    } else {
        // Held by an earlier instance (or the file cannot be used): the holder, when it is
        // this program, is ended and this one takes the lock.
        if (error == EWOULDBLOCK)
            LOGI("CreateEvent %s ERROR_ALREADY_EXISTS.", name.c_str());
        else
            LOGI("CreateEvent %s failed: %s (errno %d).", name.c_str(), strerror(error), error);
        int killed = OwnExeName().empty() ? 0 : KillOtherInstanceProcess();
        LOGI("KillProcess nResult = %d, dwCurrentProcessId = %d", killed, static_cast<int>(getpid()));
        QvSleep(5);
        m_hAppEvent = QvTryLockFile(path.c_str(), &error);
        LOGI("retry CreateEvent %s, m_hAppEvent = %d, GetLastError() = %d", name.c_str(), m_hAppEvent, error);
        if (m_hAppEvent < 0) {
            // Never two instances side by side: this one ends.
            const pid_t holder = error == EWOULDBLOCK ? QvLockFileHolder(path.c_str()) : 0;
            m_lockError = LockRefusal(path, error, holder);
            LOGE("instance lock %s not taken (error %d, held by process %d): this start ends", path.c_str(), error,
                 static_cast<int>(holder));
            return 0;
        }
    }
    m_lockError.clear();
    ChangeDirTo(QvModuleDirOf(m_exePath));
    return 1;
}

void CAVClientApp::LoadUILanguage() {
    const std::string path = QvModuleDirOf(m_exePath) + "configure.ini";
    if (access(path.c_str(), F_OK) != 0) return;
    CQvIniFile ini;
    QvIniLoad(&ini, path.c_str());
    char value[300] = {0};
    QvGetProfileString(&ini, "Settings", "language", value, sizeof(value));
    QLocale locale;
    if (strcmp(value, "Chinese") == 0)
        locale = QLocale(QLocale::Chinese, QLocale::China);
    else if (strcmp(value, "English") == 0)
        locale = QLocale(QLocale::English, QLocale::UnitedStates);
    else
        return;
    QLocale::setDefault(locale);
    // Qt's own texts (standard buttons, context menus) in that language, where Qt has them.
    RemoveTranslator();
    auto* translator = new QTranslator();
    if (translator->load(locale, "qtbase", "_", QLibraryInfo::path(QLibraryInfo::TranslationsPath)) &&
        QCoreApplication::installTranslator(translator))
        m_pTranslator = translator;
    else
        delete translator;
}

void CAVClientApp::RemoveTranslator() {
    if (!m_pTranslator) return;
    QCoreApplication::removeTranslator(m_pTranslator);
    delete m_pTranslator;
    m_pTranslator = nullptr;
}

int CAVClientApp::InitInstance() {
    m_nExitCode = 0;
    if (!RegClassAndSingleInstanceCtrl()) {
        LOGI("InitInstance RegClassAndSingleInstanceCtrl fail!!!");
        if (!m_pApp) m_pApp = new QApplication(m_argc, m_argv);
        ShowErrorBox(m_lockError.c_str(), CAVClientDlg::kErrorTitle);
        m_nExitCode = CAVClientDlg::EXIT_START_FAILED;
        return 0;
    }
    if (!m_pApp) m_pApp = new QApplication(m_argc, m_argv);
    LoadUILanguage();
    if (!CQvLog::IsInited()) CQvLog::Init(QvSettingsPathOf(m_exePath).c_str());
    QvRegisterInputDevices();
    m_nExitCode = RunMainDialog();
    return 0;
}

int CAVClientApp::ExitInstance() {
    RemoveTranslator();
    QvUnlockFile(m_hAppEvent);
    m_hAppEvent = -1;
    return m_nExitCode;
}

int CAVClientApp::RunMainDialog() {
    CAVClientDlg dlg(nullptr, nullptr, m_exePath);
    return dlg.DoModal();
}
