// Files that the host writes for the user: what may be replaced, file
// identity, and a staged file that appears under its name only when it is
// complete.
//
// Everything the host writes (output data sets and their sidecars, the log,
// the HTML page, the JSON file) is first written to a temporary file beside
// its target and renamed over the target at the end.  Only a regular file
// (or nothing) is ever replaced: a folder, a socket or a block device at the
// target is refused and left as it is; a character device or a FIFO
// (--log /dev/null) is written straight to, as it goes, by the log and the
// reports, and refused by an output data set.  A symbolic link is never
// replaced itself: the file at the end of its links is (staged beside that
// file), and a link to one of the run's own open descriptors (/dev/stdout,
// /dev/fd/N, /proc/self/fd/N) is written through, as it goes, for the log
// and the reports; an output data set refuses one.
//
// A folder that every user may write in and that keeps their files apart
// (world-writable and sticky, as /tmp) may hold files that another user put
// there under the names the run writes.  As the system's protection of such
// folders would (protected_symlinks, protected_fifos), a symbolic link there
// that neither the run's user nor the folder's owner owns is not followed,
// and a FIFO of such a user is not written into: the target is refused,
// with the reason; so is a path through such a link as a folder on its way
// (shared/out/run.log where shared/out is one).
//
// A file that replaces another keeps that file's permission bits (and its
// owner and group, where the user may give them: root any): its temporary
// file takes them when it is made and again before it is renamed; a new
// file gets those of the umask.
//
// The temporary files are removed when a signal ends the run (SIGINT,
// SIGTERM and every other whose default action ends a process) or its output is a pipe whose reader is gone
// (SIGPIPE), once the renames of a rename phase under way are made: see
// remove_temporaries_on_signals and RenamePhase.  A run that cannot remove
// them (killed by SIGKILL, stopped with the system) leaves them; a later
// run names those it finds beside the files it reads and writes
// (name_leftover_temporaries) and removes none.
#pragma once

#include <sys/types.h>

#include <cstdio>
#include <string>
#include <utility>

namespace qum {

enum class PathKind {
  Missing,  // nothing is there
  Regular,  // a regular file (also through a symbolic link)
  Other,    // a folder, FIFO, socket or device
  Error,    // it cannot be examined (permissions, a component that is no folder)
};

// What is at the path; `why` gets the system's reason for Error.
PathKind path_kind(const std::string &path, std::string *why = nullptr);

// The identity of an existing file (device and inode): two spellings of one
// file have the same identity.
struct FileId {
  dev_t device = 0;
  ino_t inode = 0;
  bool operator==(const FileId &) const = default;
};
// False when the path names no existing file.
bool file_id(const std::string &path, FileId &out);

// The folder a path lies in: "." for a bare name, "/" for the root's files.
std::string parent_of(const std::string &path);

// Whether two paths name the same file: by identity when the first exists,
// else by their absolute, normalised spellings (a file that does not exist
// yet has no identity).
bool same_file(const std::string &a, const std::string &b);

// Where a file named `target` is written.
struct WriteTarget {
  enum Kind {
    Replace,  // staged beside `path` and renamed over it (absent or a regular file)
    Through,  // a link to the run's descriptor `fd`: written through it as the output goes
    Device,   // a character device or a FIFO at `path`: written straight to it by a report;
              // `why` says why an output that replaces files refuses it
    Refused,  // `why`: a folder, socket or block device; a link or FIFO another user put in
              // a shared folder (also a link as a folder on the way); or it cannot be examined
  };
  Kind kind = Refused;
  std::string path;
  int fd = -1;
  std::string why;
};
WriteTarget write_target(const std::string &target);

// The first folder on the way to and of `folder` (each in turn, as the
// system walks the path, a link followed to what it names) that is a
// symbolic link another user put in a shared folder (as write_target refuses
// one as the file's own name): why it is not followed, or "" when there is
// none.  Where the run writes a file or makes a folder, such a link would
// send it into a folder of the other user's choosing.
std::string planted_link_in(const std::string &folder);

// Whether writing the two targets would write one file: the files at the end
// of their links (write_target) are compared by identity when they exist,
// else by their absolute, normalised spellings, so that a link to a file not
// made yet names that file.  `file` gets the file that `a` writes.
bool same_write_target(const std::string &a, const std::string &b, std::string *file = nullptr);

// A temporary file beside `target` ("TARGET.tmp-PID-N"), opened for writing.
// commit() renames it over the target, which must be a regular file or
// absent (for a link: over the file at the end of its links); discard()
// (and the destructor, unless committed) removes it.  A target that is a
// link to one of the run's descriptors is written through instead, and one
// that is a character device or a FIFO written straight to where the
// caller allows it (`devices`: a report the user names): commit() flushes
// it.
class StagedFile {
 public:
  StagedFile() = default;
  ~StagedFile();
  StagedFile(const StagedFile &) = delete;
  StagedFile &operator=(const StagedFile &) = delete;
  StagedFile(StagedFile &&other) noexcept { *this = std::move(other); }
  StagedFile &operator=(StagedFile &&other) noexcept;

  // Creates the temporary file.  False with the reason (the target is no
  // regular file, or the folder cannot be written).
  bool open(const std::string &target, std::string &why, bool devices = false);
  std::FILE *stream() const { return file_; }
  const std::string &target() const { return target_; }
  const std::string &temporary() const { return temporary_; }
  // Flushes, syncs and renames over the target.  False with the reason; the
  // temporary file is removed then and the target is untouched.
  bool commit(std::string &why);
  void discard();
  // Closes the temporary file and leaves it where it is (the target is not
  // touched); returns its name (the target's for a file written through).
  std::string keep();
  bool written_through() const { return through_; }

 private:
  std::string target_, temporary_, replaced_;  // replaced_: the file renamed over
  std::FILE *file_ = nullptr;
  bool through_ = false;
};

// The files a program reads or writes as its data (the program file, the
// data sets it names, opens and writes, their sidecars): an output of the
// run (--log, --html, --json, a graph) must not replace one of them.  Each
// compared as the file at the end of its links (same_write_target).
void note_program_file(const std::string &path);
bool is_program_file(const std::string &path);
void forget_program_files();

// The program's own text (the program file), by identity: no output of the
// run, a data set included, may be written over it.  `source` gets the
// program file that writing `target` (through its links) would replace.
void note_source_file(const std::string &path);
bool is_source_file(const std::string &target, std::string *source = nullptr);

// The run's own outputs (--log, --html, --json) with the option that names
// each: a graph file that --graphs writes must not replace one of them.
void note_report_file(const std::string &path, const std::string &option);
// The option whose file `path` is (as the file at the end of its links), or
// "" when it is none.
std::string report_file_option(const std::string &path);

// The run's temporary files (made by create_temporary and link_temporary)
// stay noted until release_temporary (a file the run keeps under its name,
// or one renamed or removed, is released).
void release_temporary(const std::string &name);

// Makes a temporary file beside `target` for writing over it (`target`: the
// file at the end of its links), under a fresh temporary name that `name`
// gets, noted as one of the run's temporary files: with the permission bits,
// owner and group of the file at `target` when there is one, else with those
// of the umask.  A name that a file already holds (left by another run) is
// passed over for the next.  The descriptor, or -1 with errno set (no name
// noted then).
int create_temporary(const std::string &target, std::string &name);
// Gives the existing file `file` a second name (a hard link) beside it, a
// fresh temporary name that `name` gets, noted as one of the run's
// temporary files (a name already held is passed over).  False, with errno
// set and no name noted, when no link can be made.
bool link_temporary(const std::string &file, std::string &name);
// Gives the open temporary file `fd` the permission bits, owner and group
// of the file at `target`, when there is one (a regular file), where the
// user may give them: called again just before the rename, as the file
// there may have changed meanwhile.
void keep_permissions(int fd, const std::string &target);

// From now on the signals whose default action ends the process and that a
// process may take (SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE, SIGUSR1,
// SIGUSR2, SIGALRM, SIGXCPU, SIGVTALRM, SIGPROF, SIGIO (SIGPOLL), SIGPWR,
// SIGSTKFLT, the real-time signals (32, which the C library keeps for
// itself, too), and SIGABRT, SIGSYS, SIGTRAP and the faults SIGSEGV, SIGBUS,
// SIGFPE and SIGILL as sent by another process; not SIGXFSZ, which the
// program ignores so that a file-size limit is a failed write) remove the
// run's temporary files and then end the process by the signal (exit status
// 128 + the signal's number).  Called once by the program before it starts any
// thread: the signals are blocked in every thread and taken by a thread of
// their own, which removes the files outside any signal handler.  Nothing
// else's files are touched.  A signal the run was started to ignore stays
// ignored, and one with a handler already (a sanitizer's) keeps it.  A
// signal that comes during a rename phase (RenamePhase) waits for the phase
// to end.  A fault of the run itself still ends it at once, by the signal,
// with no rename after it: abort() unblocks SIGABRT in its thread, and the
// system forces a trap, a system call refused, a bad address or instruction
// and an arithmetic fault on the thread that caused them, by their default
// action.
void remove_temporaries_on_signals();

// The renames that make one outcome (a step's output data sets put in
// place, or their earlier files put back), as one phase: a signal that ends
// the run (remove_temporaries_on_signals) waits until the phase has ended,
// so that its renames are all made, or all undone, before the run ends by
// the signal (the phase's end then does not return: the run goes no
// further); the second names that keep the earlier files are its
// temporary files until then.  A phase begun once a signal is ending the run
// does not return: nothing is renamed.  One thread makes a phase; within it
// that thread may still make temporary names.
class RenamePhase {
 public:
  RenamePhase();
  ~RenamePhase();
  RenamePhase(const RenamePhase &) = delete;
  RenamePhase &operator=(const RenamePhase &) = delete;
  // Called after each rename of the phase: where the signal of
  // signal_in_next_rename_phase arrives.
  void renamed();
};

// For tests: after the first rename of the next rename phase the run sends
// itself `signal`, and the phase goes on once the thread that takes the
// signals has it (or after ten seconds), so that the signal arrives inside
// the phase.  0 disarms it.
void signal_in_next_rename_phase(int signal);

// A write of the run's outputs (the listing, the log, a report written
// through to a descriptor) that failed with `error`: when it is EPIPE (the
// reader of the pipe is gone) and the run takes SIGPIPE, the run ends as
// by that signal and this call does not return (inside a rename phase it
// returns, and the run ends when the phase has ended); otherwise it
// returns, and the caller reports the failure (the run was started ignoring
// SIGPIPE, or the error is another).
void end_run_if_pipe_closed(int error);

// The temporary files beside `file` (as written: beside the file at the end
// of its links, which `beside` gets) that runs left when they ended without
// removing them: "FILE.tmp-PID-N" where no process PID runs now, or where
// PID is this process's and N none of this run's (N counts up from a base
// each run draws at random: in a container every run may have the same
// PID; a PID that is one of this run's own threads' numbers is a run that
// ended, as process 1 of a container finds it); a name of a run still
// going, or one gone by the time its run is found ended (renamed by a run
// that ended meanwhile), is no leftover.  Listed for message 42/115 (""
// when there are none, or when they were listed before in the run).  The
// folder is listed once in a run.  Nothing is removed: a run of another machine
// that shares the folder cannot be told from one that ended.
std::string leftover_temporaries(const std::string &file, std::string &beside);
// Names them in that WARNING through `say` (the run's messages; a step's
// data sets give the data area's, which count in the step's return code).
using MessageSink = void (*)(int32_t group, int32_t number, ...);
void name_leftover_temporaries(const std::string &file, MessageSink say = nullptr);

// Makes the folder `path` and the folders above it that are missing; true
// when a folder is there then (one already there included), else false with
// the system's reason (a link loop, a name too long, a folder that cannot
// be searched or written, a file in the way).
bool make_folders(const std::string &path, std::string &why);

// Checks that `target` may be replaced: true when it is a regular file or
// absent (not a link), else false with the reason ("it is not a regular file").
bool replaceable(const std::string &target, std::string &why);

}  // namespace qum
