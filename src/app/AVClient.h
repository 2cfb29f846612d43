// The application object: single-instance control, the user interface language, the
// process-wide services, and the run of the main controller dialog.
#pragma once

#include <string>
#include <sys/types.h>

class QApplication;
class QWidget;
class QTranslator;

// The class name that identifies an instance; the instance lock is "MediaPro_" + it.
extern const char* const kAppClassName;

// Another process of this user whose executable file name is exactly `exeName`; 0 when none.
pid_t FindOtherProcessByExeName(const char* exeName);
// Ends the holder of the instance lock, the process whose id the lock file records, when it
// still runs this program's executable file name as this user (SIGTERM, then SIGKILL after
// a second). Any other process is left alone. 1 when the holder was ended, else 0.
int KillOtherInstanceProcess();
// The current directory becomes the executable's directory.
void SetCurrentDirToExeDir();
// Brings this program's window to the front through the window system: shown (in its
// normal size when minimised), raised and activated. Nothing for null.
void BringWindowToFront(QWidget* window);

class CAVClientApp {
public:
    CAVClientApp(int& argc, char** argv);
    // For the program at exePath instead of this process's own executable: its directory,
    // its "configure.ini" and its settings file are those next to that path.
    CAVClientApp(int& argc, char** argv, std::string exePath);
    virtual ~CAVClientApp();
    CAVClientApp(const CAVClientApp&) = delete;
    CAVClientApp& operator=(const CAVClientApp&) = delete;

    // Start-up, the run of the main dialog, and its end. Always 0: the caller then calls
    // ExitInstance and the program ends. Without the instance lock the dialog does not run:
    // the user is told why (a message box) and the exit code is 1.
    virtual int InitInstance();
    // Shut-down: gives the instance lock up and ends the application. The exit code: the
    // main dialog's end code (0 after the exit road, 1 when its start failed, 2 after an
    // accepted update), or 1 when the instance lock could not be had.
    virtual int ExitInstance();

    // 1 when this instance may run, holding the instance lock: a second start ends the
    // earlier instance that holds the lock and takes it; the current directory becomes the
    // executable's. 0 when the lock cannot be had (logged, and kept for the user's box).
    int RegClassAndSingleInstanceCtrl();
    // "language" of section "Settings" in "configure.ini" next to the executable:
    // "Chinese" or "English" (exactly) selects the locale of Qt's own texts.
    void LoadUILanguage();

    QApplication* Application() const { return m_pApp; }
    // The descriptor holding the instance lock, -1 when none is held.
    int InstanceLock() const { return m_hAppEvent; }
    // What the user is told when the lock could not be had; empty while it is held.
    const std::string& LockError() const { return m_lockError; }

protected:
    // Runs the main controller dialog until it ends (the dialog's run is the application's
    // event loop); returns its result.
    virtual int RunMainDialog();

private:
    void RemoveTranslator();

    int& m_argc;
    char** m_argv;
    const std::string m_exePath;
    QApplication* m_pApp;
    QTranslator* m_pTranslator;
    // The single instance's mark: here the descriptor that holds the instance lock file
    // (QvTryLockFile) in place of a named event's handle, -1 when none is held.
    int m_hAppEvent;
    int m_nExitCode = 0;
    std::string m_lockError;
};
