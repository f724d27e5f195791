// What a page may do with the user's local files. Commands that name local
// files act only for pages of the origins in "local_file_origins", and never
// on the places the middleware guards (GuardedPlaces: the software key's
// store, the software certificates, the log folder, the settings files of the
// modules, the folder of the key-type table and the program's own folder with
// the libraries it loads), whatever path the page gives: the real path decides.
#pragma once

#include <initializer_list>
#include <string>

#include "reply.h"
#include "zvplat/localfiles.h"

namespace sockvane {

// True when the page of the connection this thread serves may name local
// files; otherwise the refusal is logged under handler.
bool LocalFilesAllowed(const char* handler);

// True when a page may have path (UTF-8, as sent) read or written: neither the
// path nor the form the middleware receives (in its code page) leads into a
// guarded folder or file. A refusal is logged under handler.
bool LocalPathAllowed(const char* path, const char* handler);

// Both tests for a command: the page's origin, then each path. False when the
// command may go on; otherwise the refusal is added to r.
bool LocalFilesRefused(Reply& r, const char* handler, std::initializer_list<const char*> paths);

// A file a page names (UTF-8, as sent), opened once for reading: links
// followed, then checked as opened (a regular file, not one the service
// keeps, by any of its names). 0, zvplat::kKeptPlace (logged under handler)
// or the errno of the failure.
int OpenPageFile(const char* path, zvplat::FileReader& file, const char* handler);
// A new file for a page at path: made as zvplat::FileReplacer does, in the
// folder as opened, which must not be one the service keeps. Results as
// OpenPageFile's.
int BeginPageTarget(const char* path, zvplat::FileReplacer& out, const char* handler);

}  // namespace sockvane
