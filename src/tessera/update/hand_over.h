// What the assistant and the update helper agree on for one hand-over of a verified package. Shared by
// the program (which makes the folder and starts the helper), its start-up sweep, and the helper itself,
// which is built from this file too and links nothing of the program's.
//
// One hand-over:
// - Both sides take the temporary folder in one normal form (temporary_folder) and only when no other user
//   could change it, any folder above it or what is in it (open_temporary_folder), and when PackageKit,
//   which runs outside the user's session, finds at its path what they find there (seen_alike_outside).
// - The assistant makes a new folder `<temporary folder>/pathwell-update-XXXXXX` (0700, a name nobody could
//   have prepared) and takes a shared lock on it (flock) at once. It writes the package into it (O_EXCL),
//   makes the pipe `ready` beside it, starts the helper with
//     pathwell-update-helper <assistant's process id> <program to start again>
//   and the package's path on its standard input (the path and a line feed, then the end of the input:
//   every local user may read a process's arguments, and the folder's name is to stay the user's), and
//   waits (bounded) for the helper to write "1" into the pipe, or to end without it. A helper that has
//   not taken over by then is ended before the folder goes.
// - The helper checks what it was given (the program is the one installed with it, the package sits in
//   such a folder of its own user, the process id is its parent's), takes a shared lock on the folder that it
//   keeps for its whole run, and only then writes "1": so the folder is locked without a gap from its
//   creation until the helper has removed it, and the assistant ends only once the helper has taken over.
// - The start-up sweep, in a temporary folder that passes the same check, removes the hand-over folders of
//   its user that it can lock exclusively (those of a helper that was killed, or of an assistant that ended
//   before it got that far), through the descriptor it locked.
#pragma once

#include "tessera/update/update_messages.h"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

namespace tessera::update {

// The helper's file name. Installed, it lives in <prefix>/libexec/pathwell/ beside nothing else, with
// the program in <prefix>/bin/; in a build tree both sit in the same folder.
inline constexpr const char* kUpdateHelperName = "pathwell-update-helper";
inline constexpr std::string_view kHandOverFolderPrefix = "pathwell-update-";
// What the package's file name ends with: Debian's name for an amd64 package.
inline constexpr std::string_view kPackageSuffix = "_amd64.deb";
// The pipe in the folder through which the helper tells the assistant it has taken over.
inline constexpr const char* kReadyPipeName = "ready";
// The most the helper reads from its standard input: the package's path and its line feed, within
// Linux's longest path (PATH_MAX, its end included).
inline constexpr std::size_t kMaxPackageLineBytes = 4096;
inline constexpr char kReadyByte = '1';
inline constexpr const char* kPackageKitService = "org.freedesktop.PackageKit";

// The helper for the program at `program` (absolute): in the installed layout when the program sits in a
// "bin" folder and the helper is installed there, else beside the program.
std::filesystem::path helper_for_program(const std::filesystem::path& program);

// The only program the helper at `helper` (absolute) starts: the one installed with it, or in a build tree
// the program beside it.
std::filesystem::path program_for_helper(const std::filesystem::path& helper);

// The temporary folder as both sides take it: the one std::filesystem names (TMPDIR first, else /tmp)
// with every link, "." and ".." resolved (realpath); none when it does not resolve to a folder.
std::optional<std::filesystem::path> temporary_folder();

// Opens `folder` (absolute, in temporary_folder()'s form) when no other user could change what it leads to
// or what is in it: walked from "/" down by descriptors, one component at a time (openat, O_NOFOLLOW and
// O_DIRECTORY: a link anywhere fails), every folder on the way and the folder itself owned by the caller
// or by root and writable by group or others only when it is sticky (then nobody can remove or rename
// another's entries), as OpenSSH checks the paths it trusts. The descriptor (close-on-exec), or -1.
int open_temporary_folder(const std::filesystem::path& folder);

// Whether a process outside this one's mount namespace (PackageKit, started by the system) finds at the
// path of the folder open as `folder` (temporary_folder()'s form, open_temporary_folder's descriptor) what
// this process finds there, as far as this process's mounts tell: the mount the descriptor itself is on
// (statx's mount id; a kernel that does not tell it is refused), found by its id in
// /proc/self/mountinfo, shows its file system from the top, its root "/", or, for btrfs, a whole
// subvolume (its root the subvolume the mount names). A bind mount of a folder inside a file system is
// what per-user temporary folders are made of (pam_namespace, a service's PrivateTmp), seen in the user's
// mount namespace alone: PackageKit would open the same path elsewhere. The mount is the descriptor's, not
// one picked by its path from the table: a mount moved on top of another keeps its place in the table,
// and one mounted further up hides those below it.
bool seen_alike_outside(int folder);
// The same, decided on the text of a mountinfo file for the mount with the id `mount_id`. A table that
// lists the id on no line, or on more than one, is refused.
bool seen_alike_outside(std::string_view mountinfo, std::uint64_t mount_id);

// Opens the entry `name` of the folder open as `parent` when it is a hand-over folder of the calling
// user: a folder (a link is never followed), owned by the caller, with the mode 0700. The descriptor
// (close-on-exec), or -1.
int open_hand_over_folder(int parent, std::string_view name);

// The start-up sweep of the only instance: removes the hand-over folders of this user in `temp_root`
// (temporary_folder()'s form) that no one holds (a helper killed during the authorisation prompt, a
// hand-over cut short), with everything in them. Folders of other users, links and folders a running
// helper or hand-over holds stay, and so does everything in a temporary folder that open_temporary_folder
// refuses. A folder is emptied through the descriptor it was checked and locked by, and only while its
// name still leads to it; the emptied folder then goes by its name only if that still leads to it. (The
// program's alone: installation.cpp, which the helper does not build.)
void remove_stale_hand_overs(const std::filesystem::path& temp_root);

}  // namespace tessera::update
