// Working files and folders that only a crash leaves behind: each is recorded in the pending-files
// ledger before it is made and forgotten once it is gone or handed on, and what a killed run left
// recorded is removed when the workspace opens next. Nothing that was not recorded is touched, and
// a recorded path is removed only when its name is of its kind (an imported clip's folder only when
// no row of the database names it either).
//
// A record is a row of pending_files whose key is "leftover:<kind>:<absolute path>"; the storage
// sweep never takes such a key for a stored file.
#pragma once

#include <filesystem>
#include <string>

#include "base/app_error.h"

namespace drawlark {

class DbPool;

enum class LeftoverKind {
  ImportStaging,    // a folder "import-XXXXXX" where a replacement clip is prepared
  ExportTemporary,  // "<32 hex digits>.png" or ".zip" in the account's exports folder, not saved yet (and the
                    // zip library's "<that name>.XXXXXX" beside it while it writes)
  Download,       // a cloud file streamed to ".download-…" (its partial temporaries "..download-….download-*" too)
  SaveTemporary,  // ".vexa-export-XXXXXX", a save-as copy in the user's folder before it has its name
  ClipTemporary,  // ".tmpXXXXXX" or ".tmpXXXXXX.mp4" in a clip folder, a file of a submission not yet named
  MergeFolder,    // "drawlark-merge-XXXXXX", the working folder of a film's merge
  ImportedClip,   // "<clip id>", a prepared clip's folder that no draft or batch has named yet
};

// Records the path (before it is made). Failure: the ledger's error.
Result<void> record_leftover(DbPool& pool, LeftoverKind kind, const std::filesystem::path& path);

// The path is gone or handed on: its record goes (errors are logged; the next sweep finds
// nothing of kind there and only clears the record).
void forget_leftover(DbPool& pool, LeftoverKind kind, const std::filesystem::path& path);

// At the open of a workspace, before anything of this run exists: removes every recorded path of
// a known kind whose name fits that kind (an imported clip's folder only when no row names its id),
// and clears every record. Answers the number of paths removed.
Result<int> sweep_leftovers(DbPool& pool);

}  // namespace drawlark
