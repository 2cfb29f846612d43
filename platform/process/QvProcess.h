// Processes of this machine: which executable file a process runs (this one's too), the
// search for another process of the same executable, starting and ending a process, and
// the instance lock file.
#pragma once

#include <string>
#include <sys/types.h>

// The path of the executable file a process runs ("" when it cannot be read). A file
// removed or replaced since the process started keeps the path it had.
std::string QvProcessExePath(pid_t pid);
// The path of this process's own executable file ("" when it cannot be read).
std::string QvSelfExePath();
// The file name (no directory) of a path.
std::string QvFileNameOfPath(const std::string& path);

// The real user id of a process; false when the process cannot be read.
bool QvProcessRealUid(pid_t pid, uid_t* uid);

// The first process other than this one that belongs to this process's real user and
// whose executable file name is exactly `exeName` (the whole name, case-sensitive, as
// file names are); 0 when there is none.
pid_t QvFindProcessByExeName(const char* exeName);

// Ends a process that still runs `exeName` as this user: SIGTERM, then SIGKILL when it has
// not gone within graceMs. True when the process has gone (a zombie counts as gone).
// A process id that meanwhile names another program or user is left alone (false); with
// heldLock, so is one that no longer holds the lock on that file (see QvLockFileHolder).
bool QvEndProcess(pid_t pid, const char* exeName, int graceMs, const char* heldLock = nullptr);

// Starts the executable file at path as a new process with this process's environment and
// the path as its only argument. Its pid, or -1 with *error set to the reason (an errno).
pid_t QvSpawnProcess(const char* path, int* error);

// The directory for per-user runtime files: $XDG_RUNTIME_DIR, else /tmp.
std::string QvRuntimeDir();

// Takes an exclusive lock on the file (created 0600 when missing; a symbolic link is not
// followed) without waiting, and records this process's id in it ("<pid>\n") for as long
// as it holds the lock. The descriptor that holds the lock (close-on-exec), or -1 with
// *error set to the errno of the failed step (EWOULDBLOCK: another holds it).
int QvTryLockFile(const char* path, int* error);
// The process that holds the lock on the file as the kernel reports it (/proc/locks, the
// flock entry for the file's inode), and only while that process has the file open; 0 when
// the file is free or its holder is unknown (a lock without a process id, a holder outside
// this process's view, a locker that has gone and left the lock to a child). The id the
// file records is not consulted: it may name a process that holds nothing.
pid_t QvLockFileHolder(const char* path);
// Gives the lock up (the recorded id is cleared, the descriptor closed); -1 is ignored.
void QvUnlockFile(int fd);
