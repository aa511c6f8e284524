#pragma once
// The framework's optional plugins. An application adds the ones it wants with
// Builder::plugin(), in the order their setup should run.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "framework/app.hpp"

namespace framework {

// Called on the main thread of the running instance when the program is started again: the
// second start's whole command line (program path first) and its working folder.
using SecondInstanceCallback =
    std::function<void(AppHandle& app, std::vector<std::string> args, std::string cwd)>;

// "single-instance": one running instance per user and identifier. The first start holds a
// lock in the private runtime folder (base::private_temp_dir) and listens on a Unix socket
// "<identifier>.instance.sock" there, accepting only peers of its own user (SO_PEERCRED).
// A later start (during build()) sends its command line and working folder to it and ends the
// process with status 0 once the first confirms, which it does after the callback has run and
// only while it has not begun to end. A start that is not confirmed, or finds nobody listening,
// waits for the lock and runs the application itself; when neither comes within 10 s it ends
// with status 1 and a line on standard error. No commands.
std::unique_ptr<Plugin> single_instance_plugin(SecondInstanceCallback on_second_instance);

// "dialog": message, open and save dialogs (GTK dialogs; scripted answers when headless).
// Files chosen in open and save dialogs are added to the file-system scope (a chosen folder
// with everything below it). Commands:
//   message {message, title?, kind?: "info"|"warning"|"error",
//            buttons?: "ok"|"okCancel"|"yesNo"|"yesNoCancel"} -> "Ok"|"Cancel"|"Yes"|"No"
//   open {title?, multiple?, directory?, defaultPath?, filters?: [{name, extensions}]}
//        -> null | path | [paths] (with multiple)
//   save {title?, defaultPath?, filters?} -> null | path
std::unique_ptr<Plugin> dialog_plugin();

// "fs": file access inside the file-system scope (AppHandle::fs_scope). Every path must be
// absolute and is resolved to its canonical form before the scope is asked; a refused path
// fails with "forbidden path: <path>". Commands (JSON arguments unless said):
//   exists {path} -> bool             stat {path}, lstat {path} -> FileInfo
//   read_file {path} -> raw bytes     read_text_file {path} -> string (UTF-8)
//   read_dir {path} -> [{name, isFile, isDirectory, isSymlink}]
//   mkdir {path, recursive?, mode?} -> null
//   write_file {path, contents: string | [bytes], append?, create?, createNew?} -> null, or a
//     binary body with the headers "x-path" (percent-encoded) and optional "x-options"
//     (percent-encoded JSON {append, create, createNew})
//   open {path, read?, write?, append?, truncate?, create?, createNew?, mode?} -> rid
//   read {rid, len} -> raw bytes (at most len, empty at the end; len <= 64 MiB)
//   write {rid, data: [bytes]} or a binary body with header "x-rid" -> bytes written
//   seek {rid, offset, whence: 0 start | 1 current | 2 end} -> new offset
//   fstat {rid} -> FileInfo
//   read_text_file_lines {path} -> rid; read_text_file_lines_next {rid} -> line | null (end)
// Open files belong to the calling window, whose ids they answer only (to another window an id is
// unknown, "invalid resource id N"), and are closed when its page loads again, when the window
// goes, or with "plugin:resources|close" {rid}. FileInfo: {isFile, isDirectory,
// isSymlink, size, mtime, atime (ms since 1970 or null), birthtime (null), readonly, mode,
// uid, gid, dev, ino, nlink, rdev, blksize, blocks}. Work runs on the blocking pool.
std::unique_ptr<Plugin> fs_plugin();

// "process": exit {code} and restart {}.
std::unique_ptr<Plugin> process_plugin();

}  // namespace framework
