// Watches one folder (inotify) for camera files that arrive in it. After the
// folder has been quiet for a while it lists the folder, takes the names it
// has not seen with a camera-file extension, and reports each one whose size
// and modification time held still over a short wait. A name that is not
// ready yet is checked again (without waiting for a new event) until it is,
// so a long copy from a card is reported once, when it ends. Names present
// when watching begins are never reported; a name that disappears and comes
// back is new again.
//
// All work runs on the watcher's own thread; the callbacks are called there.
// start and stop are called from one owning thread.
#pragma once

#include <chrono>
#include <functional>
#include <set>
#include <string>
#include <thread>

struct FolderWatchTiming {
    std::chrono::milliseconds quiet{2000};   // quiet period before a check
    std::chrono::milliseconds settle{1000};  // size held still this long = ready
};

class FolderWatcher {
  public:
    using Timing = FolderWatchTiming;
    using FileCallback = std::function<void(const std::string &path)>;
    using EndCallback = std::function<void(const std::string &message)>;
    // True for a name that is never reported (checked at every listing).
    using NameFilter = std::function<bool(const std::string &name)>;

    explicit FolderWatcher(std::string folder, Timing timing = {});
    ~FolderWatcher();
    FolderWatcher(const FolderWatcher &) = delete;
    FolderWatcher &operator=(const FolderWatcher &) = delete;

    // Set before start.
    void setOnNewFile(FileCallback cb) { onNewFile_ = std::move(cb); }
    // Called once when watching ends by itself (the folder was removed or
    // moved away), with a message for the user.
    void setOnEnded(EndCallback cb) { onEnded_ = std::move(cb); }
    void setSkip(NameFilter filter) { skip_ = std::move(filter); }

    // Begins watching; false (with error() set) when the folder cannot be
    // watched, and nothing runs then.
    bool start();
    // Stops watching and joins the thread; a pending check is dropped.
    void stop();

    const std::string &folder() const { return folder_; }
    const std::string &error() const { return error_; }

    // "mov", "braw", "dng", "ari", "r3d", "crm", "mxf", "nraw" in any case.
    static bool hasWatchedExtension(const std::string &name);
    // The names (one level, hidden ones too) with a watched extension; empty
    // when the folder cannot be listed.
    static std::set<std::string> scanDirectory(const std::string &folder, bool *listed = nullptr);

  private:
    void run(std::set<std::string> known);
    // Waits up to timeout for the stop signal; true when stopping.
    bool waitForStop(std::chrono::milliseconds timeout) const;

    std::string folder_;
    Timing timing_;
    FileCallback onNewFile_;
    EndCallback onEnded_;
    NameFilter skip_;
    std::string error_;
    int inotifyFd_ = -1;
    int stopFd_ = -1;
    std::thread thread_;
};
