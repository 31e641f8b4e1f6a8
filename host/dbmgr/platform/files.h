// What the database manager needs of the file system to create a company
// file atomically and exclusively: a private scratch folder beside the new
// file, durable writes, and a link that gives the finished file its name only
// when no file has that name. The database manager builds the new file in
// the scratch folder through the SQL client, then links it into place, so a
// company file is either complete or absent, and a failed or losing create
// removes only its own scratch folder.
//
// One source per platform implements this (files_posix.cpp,
// files_windows.cpp); nothing else of the database manager calls the file
// system directly.
#pragma once

#include <string>

namespace DBMgr::platform {

// Makes a new, empty folder beside `path` (in the same folder, so on the same
// file system), readable by its owner only, with a name no other call gets.
// Answers its path, or "" with the reason in *error.
std::string MakeScratchFolderBeside(const std::string& path, std::string* error);

// Removes a scratch folder and the files directly in it.
void RemoveScratchFolder(const std::string& folder);

// Writes the file's data to stable storage.
bool SyncFile(const std::string& path, std::string* error);

enum class LinkResult { kLinked, kExists, kFailed };
// Moves the file `from` to the new name `to`, which must not exist (kExists
// when it does, whoever made it, and `from` stays), then makes the new name
// durable by syncing the folder that holds it. kFailed leaves the reason in
// *error and `to` absent.
LinkResult LinkNewName(const std::string& from, const std::string& to, std::string* error);

}  // namespace DBMgr::platform
