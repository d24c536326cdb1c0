// The operating-system services Verdok uses, behind one interface. Each function states what
// it promises; the implementation for each system lives in a file of its own.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace verdok::platform {

// --- Randomness -------------------------------------------------------------------------------

// Fills `out` with `n` bytes from the system's secure random source.
Status secureRandom(void* out, std::size_t n);

// --- Folders ----------------------------------------------------------------------------------

// The user's Documents folder, or the empty text when the system can't give it.
std::string documentsDir();
// The system's folder for temporary files.
std::string tempDir();
// Makes a new, empty folder with a unique name that starts with `prefix` in the temporary folder.
Result<std::string> makeTempDir(std::string_view prefix);
// The per-user folder for application data (where a web view keeps its profile).
std::string dataHome();

// --- Files ------------------------------------------------------------------------------------

// Makes a folder with any missing parents (permission bits `mode` before the umask).
Status makeFolders(const std::string& path, unsigned mode = 0755);

// Renames `from` to `to` without ever replacing an entry at `to`; fails with EEXIST's error when
// `to` is taken.
Status renameNoReplace(const std::string& from, const std::string& to);

// --- Processes --------------------------------------------------------------------------------

// The full path of an executable file named `name` found on PATH, or the empty text.
std::string findExecutable(std::string_view name);

// Starts a program with an argument vector (never through a shell), standard input from
// /dev/null, standard output to /dev/null, in its own process group, and returns at once. The
// child is reaped in the background. The error names the program and the reason.
Status startDetached(const std::vector<std::string>& argv);

struct RunResult {
  int exitStatus = 0;    // the exit code, or 128 + signal number when killed by a signal
  std::string output;    // standard output (and standard error when `mergeStderr`)
  bool timedOut = false; // the context ended and the process group was killed
};

struct RunOptions {
  bool mergeStderr = false;       // collect standard error into `output` too
  std::size_t keepTail = 0;       // when non-zero keep only the last bytes of the output
  const Context* context = nullptr;  // when it ends, the whole process group is killed
};

// Runs a program with an argument vector and waits for it, collecting its output. Fails only
// when the program can't be started; a non-zero exit is reported in the result.
Result<RunResult> run(const std::vector<std::string>& argv, const RunOptions& options = {});

// --- Desktop ----------------------------------------------------------------------------------

// Opens a folder in the file manager and returns at once. A path that names a file opens the
// folder that holds it; a file is never handed to an opener.
Status openFolder(const std::string& path);
// Shows an item selected in its folder in the file manager; returns at once and falls back to
// opening the containing folder when the file manager can't select items.
Status showItem(const std::string& path);
// Shows the system's folder dialog and waits for it. The empty text when the user cancelled.
Result<std::string> chooseFolder();
// Opens an address in the default browser, detached; failures are ignored.
void openInBrowser(const std::string& url);

}  // namespace verdok::platform
