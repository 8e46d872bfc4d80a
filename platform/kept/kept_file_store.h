// The files a run keeps of its own (the lines that /keep writes and
// /restore and /discard read back), and the trust in them: a kept file is
// only ever made where nothing stood, read where nobody else may have put
// or changed it, and removed through the handle that was checked. Each
// side holds the file's folder while the file is open, so that what was
// checked is what is read, written and removed.
//
// A run's calling sequence, through its file system's Kept():
//
//   FileHandle made = fs.Kept().CreateNew(path);   // or OpenOwn(path)
//   ... fs.Write(made, ...) / fs.Read(made, ...), fs.Sync(made) ...
//   fs.Kept().RemoveOpen(made);                      // where it goes
//   fs.Close(made);                                  // lets go of the folder too
//
// The handles are the file system's: read, write, sync and close them
// there. Every call either does its whole job or throws CFileException.
#pragma once

#include <string>

#include "platform/fs/file_system.h"

// What both sides say where they refuse, in the same words.
inline constexpr char kKeptExistsReason[] = "already exists, and is never written over";
inline constexpr char kKeptFolderOthersMayChange[] = "in a folder that others may change: ";
inline constexpr char kOwnedByAnotherUser[] = "owned by another user";
inline constexpr char kWritableByOtherUsers[] = "writable by other users";

class KeptFileStore {
 public:
  virtual ~KeptFileStore() = default;

  // Creates `path` for writing where nothing at all stands under it, never
  // through a link or reparse point: whatever another process put there
  // first makes it fail. On POSIX a stop (SIGINT, SIGTERM, SIGHUP) removes
  // it until the next replacement has put a file in place.
  virtual FileHandle CreateNew(const std::string& path) = 0;
  // Opens `path` for reading where it is a regular file, no link or
  // reparse point, that the process's own user or the system's
  // administrators own, and that no other user may write: a file that
  // someone else may have put or changed there is refused, unread.
  //
  // Both reach the file through its folder, which must be one that nobody
  // but those may change: on POSIX walked to from the root part by part
  // following no link, each part owned by root or this user, the folder
  // itself writable by neither group nor others, a folder above it only
  // where it is sticky; on Windows opened first and held, its owner, DACL,
  // final path and volume checked.
  virtual FileHandle OpenOwn(const std::string& path) = 0;
  // Removes the file that `file`, from CreateNew or OpenOwn, has open:
  // through the handle (Windows; the file goes once it is closed), or by
  // its name in the folder it was checked in, only where that name still
  // names this file (POSIX). Never by a path that may lead elsewhere by now.
  virtual void RemoveOpen(FileHandle file) = 0;
  // Which folder `dir` is, as the system names it: its volume and its
  // number there, links followed (size and time 0); the held one where a
  // kept file is open in it.
  virtual FileIdentity IdentifyFolder(const std::string& dir) = 0;
};
