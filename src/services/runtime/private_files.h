// The data folder and everything the program makes in it belong to the user alone: folders 0700,
// files 0600, whatever the process's umask. New folders and files get their mode where they are
// made; a tree made by an older program is narrowed when its workspace opens.
#pragma once

#include <filesystem>
#include <system_error>

#include <sys/types.h>

namespace drawlark {

inline constexpr mode_t kPrivateFolderMode = 0700;
inline constexpr mode_t kPrivateFileMode = 0600;

// Creates the folder and every missing parent, each new one 0700; folders that exist are left as
// they are. No error when the folder exists already.
std::error_code create_private_folders(const std::filesystem::path& folder);

// Creates a new file for writing (it must not exist; a symbolic link is not followed), 0600. The
// open descriptor, or -1 with errno set.
int create_private_file(const std::filesystem::path& path);

// Takes the group's and others' permissions off a folder or regular file; a symbolic link, a
// missing path or anything else is left alone, and errors are ignored.
void narrow_to_owner(const std::filesystem::path& path);

// At the open of a workspace: the data folder, the folders down to the account folder, the
// account folder and the workspace root with the folders directly in them, and the database with
// its journal files.
void narrow_workspace_tree(const std::filesystem::path& data_dir, const std::filesystem::path& account_dir,
                           const std::filesystem::path& root, const std::filesystem::path& database);

}  // namespace drawlark
